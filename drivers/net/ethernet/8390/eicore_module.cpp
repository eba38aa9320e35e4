// The eicore module file: its metadata, its record (a library: no init or
// exit) and its export table.
#include "kcore/8390/ei_device.h"
#include "kcore/module.h"

// The parm entries only describe msg_enable; the variable itself is defined in lib8390.cpp, so its
// name and type must match there.
MODULE_INFO_BLOCK(
    MODINFO("license", "GPL")
        MODINFO("description", "National Semiconductor 8390 core driver")
            MODINFO("parm",
                    "msg_enable:Debug message level (see korvo/netdevice.h "
                    "for bitmap)") MODINFO("parmtype", "msg_enable:int")
                MODINFO("depends", "") MODINFO("intree", "Y")
                    MODINFO("name", "eicore") MODINFO("retpoline", "Y")
                        MODINFO("vermagic", KCORE_VERMAGIC));
MODULE_RECORD_LIBRARY(eicore);
// Board drivers can bind only to the names listed here. ei_netdev_ops is a data table; the others
// are functions, all defined in lib8390.cpp.
EXPORT_TABLE(EXPORT_ENTRY(NS8390_init), EXPORT_ENTRY(__alloc_ei_netdev),
             EXPORT_ENTRY(ei_close), EXPORT_ENTRY(ei_get_stats),
             EXPORT_ENTRY(ei_interrupt), EXPORT_ENTRY(ei_netdev_ops),
             EXPORT_ENTRY(ei_open), EXPORT_ENTRY(ei_poll),
             EXPORT_ENTRY(ei_set_multicast_list), EXPORT_ENTRY(ei_start_xmit),
             EXPORT_ENTRY(ei_tx_timeout));
