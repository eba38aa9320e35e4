// The framework's 8255 digital-I/O subdevice library (module
// "tellvo_8255").
#pragma once

#include "kcore/tellvo/tellvodev.h"

// Ports of one 8255: three data ports and the control port.
constexpr unsigned long I8255_SIZE = 4;
constexpr unsigned long I8255_DATA_A_REG = 0;
constexpr unsigned long I8255_DATA_B_REG = 1;
constexpr unsigned long I8255_DATA_C_REG = 2;
constexpr unsigned long I8255_CTRL_REG = 3;

extern "C" {
// Sets s up as a 24-channel digital-I/O subdevice on port I/O at regbase
// (type becomes TELLVO_SUBD_DIO); 0 or a negative error.
int KCORE_FN(subdev_8255_io_init)(tellvo_device* dev, tellvo_subdevice* s,
                                  unsigned long regbase);
// The base subdev_8255_io_init was given.
unsigned long KCORE_FN(subdev_8255_regbase)(tellvo_subdevice* s);
}
