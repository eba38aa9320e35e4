// The 8390 core's records and operations as board drivers see them: the
// private area ei_device at the start of the network device's private data,
// the receive header the chip stores in front of each frame, the chip's
// register map and the core's exported entry points.
#pragma once

#include "kcore/irq.h"
#include "kcore/net/etherdevice.h"
#include "kcore/net/netdevice.h"
#include "kcore/spinlock.h"
#include "kcore/types.h"

// The header the chip stores in front of each received frame.
struct e8390_pkt_hdr {
  u8 status;  // receive status of the frame
  u8 next;    // ring page of the next frame
  u16 count;  // byte count as the chip reports it, host byte order
};
static_assert(sizeof(e8390_pkt_hdr) == 4);
static_assert(offsetof(e8390_pkt_hdr, next) == 1);
static_assert(offsetof(e8390_pkt_hdr, count) == 2);

// The core's private record; the board's own data follows it.
struct ei_device {
  const char* name;
  void (*reset_8390)(net_device* dev);
  void (*get_8390_hdr)(net_device* dev, e8390_pkt_hdr* hdr, int ring_page);
  void (*block_output)(net_device* dev, int count, const unsigned char* buf,
                       int start_page);
  void (*block_input)(net_device* dev, int count, sk_buff* skb,
                      int ring_offset);
  unsigned long rmem_start;
  unsigned long rmem_end;
  void* mem;
  unsigned char mcfilter[8];
  unsigned open : 1;
  unsigned word16 : 1;
  unsigned bigendian : 1;
  unsigned txing : 1;
  unsigned irqlock : 1;
  unsigned dmaing : 1;
  unsigned char tx_start_page;
  unsigned char rx_start_page;
  unsigned char stop_page;
  unsigned char current_page;
  unsigned char interface_num;
  unsigned char txqueue;
  s16 tx1;
  s16 tx2;
  s16 lasttx;
  unsigned char reg0;
  unsigned char reg5;
  unsigned char saved_irq;
  u32* reg_offset;
  spinlock_t page_lock;
  unsigned long priv;
  u32 msg_enable;
};
static_assert(offsetof(ei_device, reset_8390) == 8);
static_assert(offsetof(ei_device, block_input) == 32);
static_assert(offsetof(ei_device, rmem_start) == 40);
static_assert(offsetof(ei_device, mem) == 56);
static_assert(offsetof(ei_device, mcfilter) == 64);
static_assert(offsetof(ei_device, tx_start_page) == 73);
static_assert(offsetof(ei_device, rx_start_page) == 74);
static_assert(offsetof(ei_device, stop_page) == 75);
static_assert(offsetof(ei_device, current_page) == 76);
static_assert(offsetof(ei_device, interface_num) == 77);
static_assert(offsetof(ei_device, txqueue) == 78);
static_assert(offsetof(ei_device, tx1) == 80);
static_assert(offsetof(ei_device, tx2) == 82);
static_assert(offsetof(ei_device, lasttx) == 84);
static_assert(offsetof(ei_device, reg0) == 86);
static_assert(offsetof(ei_device, saved_irq) == 88);
static_assert(offsetof(ei_device, reg_offset) == 96);
static_assert(offsetof(ei_device, page_lock) == 104);
static_assert(offsetof(ei_device, priv) == 112);
static_assert(offsetof(ei_device, msg_enable) == 120);
static_assert(sizeof(ei_device) == 128);

inline ei_device* ei_priv(const net_device* dev) {
  return static_cast<ei_device*>(netdev_priv(dev));
}

// Packet memory is counted in 256-byte pages; each transmit buffer holds 6.
constexpr int EI_PAGE_SIZE = 256;
constexpr int EI_TX_BUFFER_PAGES = 6;
constexpr int EI_RX_FRAMES_PER_CALL = 9;
constexpr int EI_INT_SERVICE_LIMIT = 12;
constexpr int EI_TX_TIMEOUT_TICKS = 200;

// Register offsets from the device's I/O base. Offset 0 is the command
// register in every page; the others depend on the page and the direction.
enum ei_reg : u8 {
  NIC_COMMAND = 0x00,
  // Page 0, written.
  NIC_RX_START = 0x01,
  NIC_RX_STOP = 0x02,
  NIC_RX_BOUNDARY = 0x03,  // also read
  NIC_TX_PAGE = 0x04,
  NIC_TX_COUNT_LO = 0x05,
  NIC_TX_COUNT_HI = 0x06,
  NIC_INT_STATUS = 0x07,  // also read; ones acknowledge
  NIC_DMA_COUNT_LO = 0x0a,
  NIC_DMA_COUNT_HI = 0x0b,
  NIC_RX_CONFIG = 0x0c,
  NIC_TX_CONFIG = 0x0d,
  NIC_DATA_CONFIG = 0x0e,
  NIC_INT_MASK = 0x0f,
  // Page 0, read.
  NIC_TX_STATUS = 0x04,
  NIC_TALLY_FRAME = 0x0d,
  NIC_TALLY_CRC = 0x0e,
  NIC_TALLY_MISSED = 0x0f,
  // Page 1, read and written.
  NIC_STATION_ADDR = 0x01,  // six bytes
  NIC_CURRENT_PAGE = 0x07,
  NIC_MCAST_FILTER = 0x08,  // eight bytes
};

// Command register bits.
enum : u8 {
  NIC_CMD_STOP = 0x01,
  NIC_CMD_START = 0x02,
  NIC_CMD_TRANSMIT = 0x04,
  NIC_CMD_NO_DMA = 0x20,
  NIC_CMD_PAGE1 = 0x40,
};

// Interrupt status and mask bits.
enum : u8 {
  NIC_INT_RX = 0x01,
  NIC_INT_TX = 0x02,
  NIC_INT_RX_ERR = 0x04,
  NIC_INT_TX_ERR = 0x08,
  NIC_INT_OVERFLOW = 0x10,
  NIC_INT_TALLY = 0x20,
  NIC_INT_DMA_DONE = 0x40,
  NIC_INT_ALL = 0x3f,
};

// Receive status bits (e8390_pkt_hdr::status).
enum : u8 {
  NIC_RXS_OK = 0x01,
  NIC_RXS_FIFO_OVERRUN = 0x08,
  NIC_RXS_MULTICAST = 0x20,
};

// Transmit status bits (NIC_TX_STATUS).
enum : u8 {
  NIC_TXS_OK = 0x01,
  NIC_TXS_COLLIDED = 0x04,
  NIC_TXS_ABORTED = 0x08,
  NIC_TXS_NO_CARRIER = 0x10,
  NIC_TXS_UNDERRUN = 0x20,
  NIC_TXS_HEARTBEAT = 0x40,
  NIC_TXS_LATE_COLLISION = 0x80,
};

// Receive, transmit and data configuration values.
enum : u8 {
  NIC_RXCFG_BROADCAST = 0x04,
  NIC_RXCFG_MULTICAST = 0x08,
  NIC_RXCFG_PROMISC = 0x10,
  NIC_RXCFG_MONITOR = 0x20,
  NIC_TXCFG_NORMAL = 0x00,
  NIC_TXCFG_LOOPBACK = 0x02,
  NIC_DCFG_BYTE = 0x48,
  NIC_DCFG_WORD = 0x49,
  NIC_DCFG_WORD_BE = 0x4b,
};

// Message bits of ei_device::msg_enable.
enum : int {
  NETIF_MSG_DRV_BIT = 0,
  NETIF_MSG_PROBE_BIT = 1,
  NETIF_MSG_LINK_BIT = 2,
  NETIF_MSG_TIMER_BIT = 3,
  NETIF_MSG_IFDOWN_BIT = 4,
  NETIF_MSG_IFUP_BIT = 5,
  NETIF_MSG_RX_ERR_BIT = 6,
  NETIF_MSG_TX_ERR_BIT = 7,
  NETIF_MSG_TX_QUEUED_BIT = 8,
  NETIF_MSG_INTR_BIT = 9,
  NETIF_MSG_TX_DONE_BIT = 10,
  NETIF_MSG_RX_STATUS_BIT = 11,
};

// The core's exported operations.
extern "C" {
void NS8390_init(net_device* dev, int startp);
net_device* __alloc_ei_netdev(int size);
int ei_open(net_device* dev);
int ei_close(net_device* dev);
net_device_stats* ei_get_stats(net_device* dev);
irqreturn_t ei_interrupt(int irq, void* dev_id);
void ei_poll(net_device* dev);
void ei_set_multicast_list(net_device* dev);
netdev_tx_t ei_start_xmit(sk_buff* skb, net_device* dev);
void ei_tx_timeout(net_device* dev, unsigned int txqueue);
extern const net_device_ops ei_netdev_ops;
}
