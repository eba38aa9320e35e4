// Everything a network driver module needs from the kernel core.
#pragma once

#include "kcore/net/etherdevice.h"
#include "kcore/net/ethtool.h"
#include "kcore/net/netdevice.h"
#include "kcore/net/percpu_stats.h"
#include "kcore/net/rtnetlink.h"
#include "kcore/net/skbuff.h"
