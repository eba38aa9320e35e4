// The 8390 core: chip set-up, the receive ring, the two transmit buffers,
// the interrupt service loop, the multicast filter and recovery from ring
// overflows and transmit timeouts. Board drivers supply the data transfer
// and the reset through the callbacks in ei_device.
#include "kcore/8390/ei_device.h"
#include "kcore/crc32.h"
#include "kcore/delay.h"
#include "kcore/io.h"
#include "kcore/irq.h"
#include "kcore/moduleparam.h"
#include "kcore/printk.h"

// A switchable debug record filed under the enclosing function.
#define ei_dbg(dev, fmt, ...)                                      \
  do {                                                             \
    DEFINE_DYNAMIC_DEBUG_RECORD(__ei_ddebug, fmt);                 \
    if (unlikely(DYNAMIC_DEBUG_ENABLED(__ei_ddebug)))              \
      __dynamic_netdev_dbg(&__ei_ddebug, dev, fmt, ##__VA_ARGS__); \
  } while (0)

namespace {

// Command register values; every one keeps the remote DMA idle.
enum : u8 {
  CMD_STOP_PAGE0 = NIC_CMD_NO_DMA | NIC_CMD_STOP,                    // 0x21
  CMD_START_PAGE0 = NIC_CMD_NO_DMA | NIC_CMD_START,                  // 0x22
  CMD_TRANSMIT = NIC_CMD_NO_DMA | NIC_CMD_START | NIC_CMD_TRANSMIT,  // 0x26
  CMD_PAGE0 = NIC_CMD_NO_DMA,                                        // 0x20
  CMD_PAGE1 = NIC_CMD_NO_DMA | NIC_CMD_PAGE1,                        // 0x60
  CMD_STOP_PAGE1 = NIC_CMD_NO_DMA | NIC_CMD_PAGE1 | NIC_CMD_STOP,    // 0x61
};

// Smallest and largest byte counts a ring header may give for a good
// frame; the frame handed up is 4 bytes shorter than its count.
constexpr int RX_MIN_COUNT = 64;
constexpr int RX_MAX_COUNT = 1522;
constexpr int RX_HEADROOM = 2;

// The message level used when the parameter is out of range.
constexpr u32 DEFAULT_MSG_LEVEL =
    (1u << NETIF_MSG_DRV_BIT) | (1u << NETIF_MSG_PROBE_BIT) |
    (1u << NETIF_MSG_RX_ERR_BIT) | (1u << NETIF_MSG_TX_ERR_BIT);

inline void reg_write(const net_device* dev, u8 reg, u8 value) {
  outb(value, static_cast<u16>(dev->base_addr + reg));
}
inline u8 reg_read(const net_device* dev, u8 reg) {
  return inb(static_cast<u16>(dev->base_addr + reg));
}
inline bool msg_on(const ei_device* ei, int bit) {
  return (ei->msg_enable >> bit) & 1;
}

// The n lowest message bits for 1..31, none for 0, the default otherwise.
u32 msg_level_from_param(int n) {
  if (n < 0 || n >= 32) return DEFAULT_MSG_LEVEL;
  if (n == 0) return 0;
  return (1u << n) - 1;
}

}  // namespace

extern "C" {

// Message level for new devices; read once per device at set-up.
static int msg_enable;
MODULE_PARAM_INT(msg_enable, 0444);

// Set-ups that reached the banner check, over the module's life.
static int version_printed;

static void __NS8390_init(net_device* dev, int startp);
static void ei_receive(net_device* dev);

static void ethdev_setup(net_device* dev) {
  ei_device* ei = ei_priv(dev);

  ether_setup(dev);
  spin_lock_init(&ei->page_lock);
  ei->msg_enable = msg_level_from_param(msg_enable);
  if (ei->msg_enable == 0) return;
  if (msg_on(ei, NETIF_MSG_DRV_BIT) && version_printed++ == 0)
    pr_info("eicore: 8390 network interface core, two-buffer transmit\n");
}

net_device* __alloc_ei_netdev(int size) {
  net_device* dev =
      alloc_netdev_mqs(static_cast<int>(sizeof(ei_device)) + size, "eth%d",
                       NET_NAME_UNKNOWN, ethdev_setup, 1, 1);
  if (dev) dev->netdev_ops = &ei_netdev_ops;
  return dev;
}

// The hash bit of one address: the top six bits of the bit-reversed
// little-endian CRC-32 of its six bytes.
static void ei_fill_mc_filter(net_device* dev, u8* bits) {
  netdev_hw_addr* ha;
  netdev_for_each_mc_addr(ha, dev) {
    u32 crc = bitrev32(crc32_le(~0u, ha->addr, ETH_ALEN));
    unsigned h = crc >> 26;
    bits[h >> 3] |= static_cast<u8>(1u << (h & 7));
  }
}

// Rebuilds the filter and loads it with the receive mode; page_lock held.
static void do_set_multicast_list(net_device* dev) {
  ei_device* ei = ei_priv(dev);
  const bool promisc = dev->flags & IFF_PROMISC;
  const bool allmulti = dev->flags & IFF_ALLMULTI;

  if (promisc || allmulti) {
    for (u8& b : ei->mcfilter) b = 0xff;
  } else {
    for (u8& b : ei->mcfilter) b = 0;
    ei_fill_mc_filter(dev, ei->mcfilter);
  }

  if (netif_running(dev)) reg_write(dev, NIC_RX_CONFIG, NIC_RXCFG_BROADCAST);
  reg_write(dev, NIC_COMMAND, CMD_PAGE1);
  for (int i = 0; i < 8; i++)
    reg_write(dev, static_cast<u8>(NIC_MCAST_FILTER + i), ei->mcfilter[i]);
  reg_write(dev, NIC_COMMAND, CMD_PAGE0);

  if (promisc)
    reg_write(dev, NIC_RX_CONFIG,
              NIC_RXCFG_PROMISC | NIC_RXCFG_MULTICAST | NIC_RXCFG_BROADCAST);
  else if (allmulti || !netdev_mc_empty(dev))
    reg_write(dev, NIC_RX_CONFIG, NIC_RXCFG_MULTICAST | NIC_RXCFG_BROADCAST);
  else
    reg_write(dev, NIC_RX_CONFIG, NIC_RXCFG_BROADCAST);
}

void ei_set_multicast_list(net_device* dev) {
  ei_device* ei = ei_priv(dev);
  unsigned long flags;

  spin_lock_irqsave(&ei->page_lock, flags);
  do_set_multicast_list(dev);
  spin_unlock_irqrestore(&ei->page_lock, flags);
}

// Programs the chip: stopped and masked, ring empty, station address and
// current page loaded; with startp it is started with every interrupt
// enabled and the receive mode loaded. page_lock held once in use.
static void __NS8390_init(net_device* dev, int startp) {
  ei_device* ei = ei_priv(dev);
  const u8 data_config =
      ei->word16 ? (ei->bigendian ? NIC_DCFG_WORD_BE : NIC_DCFG_WORD)
                 : NIC_DCFG_BYTE;

  reg_write(dev, NIC_COMMAND, CMD_STOP_PAGE0);
  reg_write(dev, NIC_DATA_CONFIG, data_config);
  reg_write(dev, NIC_DMA_COUNT_LO, 0);
  reg_write(dev, NIC_DMA_COUNT_HI, 0);
  reg_write(dev, NIC_RX_CONFIG, NIC_RXCFG_MONITOR);
  reg_write(dev, NIC_TX_CONFIG, NIC_TXCFG_LOOPBACK);
  reg_write(dev, NIC_TX_PAGE, ei->tx_start_page);
  ei->tx1 = ei->tx2 = 0;
  reg_write(dev, NIC_RX_START, ei->rx_start_page);
  reg_write(dev, NIC_RX_BOUNDARY, static_cast<u8>(ei->stop_page - 1));
  ei->current_page = ei->rx_start_page;
  reg_write(dev, NIC_RX_STOP, ei->stop_page);
  reg_write(dev, NIC_INT_STATUS, 0xff);
  reg_write(dev, NIC_INT_MASK, 0);

  reg_write(dev, NIC_COMMAND, CMD_STOP_PAGE1);
  for (int i = 0; i < ETH_ALEN; i++) {
    const u8 reg = static_cast<u8>(NIC_STATION_ADDR + i);
    reg_write(dev, reg, dev->dev_addr[i]);
    if (msg_on(ei, NETIF_MSG_PROBE_BIT) &&
        reg_read(dev, reg) != dev->dev_addr[i])
      netdev_err(dev, "Hw. address read/write mismap %d\n", i);
  }
  reg_write(dev, NIC_CURRENT_PAGE, ei->rx_start_page);
  reg_write(dev, NIC_COMMAND, CMD_STOP_PAGE0);

  ei->txing = 0;
  ei->tx1 = ei->tx2 = 0;
  if (startp) {
    reg_write(dev, NIC_INT_STATUS, 0xff);
    reg_write(dev, NIC_INT_MASK, NIC_INT_ALL);
    reg_write(dev, NIC_COMMAND, CMD_START_PAGE0);
    reg_write(dev, NIC_TX_CONFIG, NIC_TXCFG_NORMAL);
    reg_write(dev, NIC_RX_CONFIG, NIC_RXCFG_BROADCAST);
    do_set_multicast_list(dev);
  }
}

void NS8390_init(net_device* dev, int startp) { __NS8390_init(dev, startp); }

int ei_open(net_device* dev) {
  ei_device* ei = ei_priv(dev);
  unsigned long flags;

  if (dev->watchdog_timeo <= 0) dev->watchdog_timeo = EI_TX_TIMEOUT_TICKS;

  spin_lock_irqsave(&ei->page_lock, flags);
  __NS8390_init(dev, 1);
  netif_start_queue(dev);
  spin_unlock_irqrestore(&ei->page_lock, flags);
  ei->irqlock = 0;
  return 0;
}

int ei_close(net_device* dev) {
  ei_device* ei = ei_priv(dev);
  unsigned long flags;

  spin_lock_irqsave(&ei->page_lock, flags);
  __NS8390_init(dev, 0);
  spin_unlock_irqrestore(&ei->page_lock, flags);
  netif_stop_queue(dev);
  return 0;
}

net_device_stats* ei_get_stats(net_device* dev) {
  ei_device* ei = ei_priv(dev);
  unsigned long flags;

  if (!netif_running(dev)) return &dev->stats;

  // Page 0 is selected whenever the lock is free.
  spin_lock_irqsave(&ei->page_lock, flags);
  dev->stats.rx_frame_errors += reg_read(dev, NIC_TALLY_FRAME);
  dev->stats.rx_crc_errors += reg_read(dev, NIC_TALLY_CRC);
  dev->stats.rx_missed_errors += reg_read(dev, NIC_TALLY_MISSED);
  spin_unlock_irqrestore(&ei->page_lock, flags);
  return &dev->stats;
}

// Walks the ring from the page after the boundary up to the chip's current
// page, at most EI_RX_FRAMES_PER_CALL frames. page_lock held. Every header
// value is checked before it sizes a copy or becomes a ring position.
static void ei_receive(net_device* dev) {
  ei_device* ei = ei_priv(dev);
  const u8 start = ei->rx_start_page;
  const u8 stop = ei->stop_page;
  const int ring_pages = stop - start;

  for (int taken = 0; taken < EI_RX_FRAMES_PER_CALL; taken++) {
    reg_write(dev, NIC_COMMAND, CMD_PAGE1);
    const u8 rxing_page = reg_read(dev, NIC_CURRENT_PAGE);
    reg_write(dev, NIC_COMMAND, CMD_PAGE0);

    u8 this_frame = static_cast<u8>(reg_read(dev, NIC_RX_BOUNDARY) + 1);
    if (this_frame >= stop || this_frame < start) this_frame = start;

    if (msg_on(ei, NETIF_MSG_RX_STATUS_BIT) && this_frame != ei->current_page &&
        (this_frame != 0x00 || rxing_page != 0xff))
      netdev_err(dev, "mismatched read page pointers %2x vs %2x\n", this_frame,
                 ei->current_page);

    if (this_frame == rxing_page) break;  // ring empty

    e8390_pkt_hdr hdr = {};
    ei->get_8390_hdr(dev, &hdr, this_frame);
    const int count = hdr.count;
    const u8 next_frame = static_cast<u8>(this_frame + 1 + (count >> 8));

    // The chip's next page: exact, one further, or either of them wrapped
    // once around the ring (compared without wrapping). A wrapped value
    // below the ring cannot come from a frame that wrapped.
    const int next = hdr.next;
    const bool wrapped_ok =
        next >= start && (next == next_frame - ring_pages ||
                          next == next_frame + 1 - ring_pages);
    if (next != next_frame && next != next_frame + 1 && !wrapped_ok) {
      ei->current_page = rxing_page;
      reg_write(dev, NIC_RX_BOUNDARY, static_cast<u8>(rxing_page - 1));
      dev->stats.rx_errors++;
      continue;
    }

    if (count < RX_MIN_COUNT || count > RX_MAX_COUNT) {
      if (msg_on(ei, NETIF_MSG_RX_STATUS_BIT))
        ei_dbg(dev, "bogus packet size: %d, status=%#2x nxpg=%#2x\n", count,
               hdr.status, hdr.next);
      dev->stats.rx_errors++;
      dev->stats.rx_length_errors++;
    } else if ((hdr.status & 0x0f) == NIC_RXS_OK) {
      const int len = count - static_cast<int>(sizeof(e8390_pkt_hdr));
      sk_buff* skb = netdev_alloc_skb(dev, len + RX_HEADROOM, GFP_ATOMIC);
      if (!skb) {
        if (msg_on(ei, NETIF_MSG_RX_ERR_BIT))
          netdev_err(dev, "Couldn't allocate a sk_buff of size %d\n", len);
        dev->stats.rx_dropped++;
        break;  // the frame stays in the ring for the next call
      }
      skb_reserve(skb, RX_HEADROOM);
      skb_put(skb, len);
      ei->block_input(
          dev, len, skb,
          this_frame * EI_PAGE_SIZE + static_cast<int>(sizeof(e8390_pkt_hdr)));
      skb->protocol = eth_type_trans(skb, dev);
      netif_rx(skb);
      dev->stats.rx_packets++;
      dev->stats.rx_bytes += len;
      if (hdr.status & NIC_RXS_MULTICAST) dev->stats.multicast++;
    } else {
      if (msg_on(ei, NETIF_MSG_RX_ERR_BIT))
        netdev_err(dev, "bogus packet: status=%#2x nxpg=%#2x size=%d\n",
                   hdr.status, hdr.next, count);
      dev->stats.rx_errors++;
      if (hdr.status & NIC_RXS_FIFO_OVERRUN) dev->stats.rx_fifo_errors++;
    }

    u8 next_page = hdr.next;
    if (next_page >= stop || next_page < start) {
      netdev_notice(dev, "next frame inconsistency, %#2x\n", next_page);
      next_page = start;
    }
    ei->current_page = next_page;
    // The page before the next frame, one below the ring's start when the
    // next frame is its first page; the chip reads that as the last page.
    reg_write(dev, NIC_RX_BOUNDARY, static_cast<u8>(next_page - 1));
  }

  reg_write(dev, NIC_INT_STATUS, NIC_INT_RX | NIC_INT_RX_ERR);
}

// Starts one transmission of length bytes from start_page. page_lock held.
static void trigger_send(net_device* dev, unsigned int length, int start_page) {
  reg_write(dev, NIC_COMMAND, CMD_PAGE0);
  if (reg_read(dev, NIC_COMMAND) & NIC_CMD_TRANSMIT) {
    netdev_warn(dev, "trigger_send() called with the transmitter busy\n");
    return;
  }
  reg_write(dev, NIC_TX_COUNT_LO, static_cast<u8>(length & 0xff));
  reg_write(dev, NIC_TX_COUNT_HI, static_cast<u8>(length >> 8));
  reg_write(dev, NIC_TX_PAGE, static_cast<u8>(start_page));
  reg_write(dev, NIC_COMMAND, CMD_TRANSMIT);
}

static netdev_tx_t __ei_start_xmit(sk_buff* skb, net_device* dev) {
  ei_device* ei = ei_priv(dev);
  unsigned int send_length = skb->len;
  const unsigned char* data = skb->data;
  unsigned char padded[ETH_ZLEN];
  unsigned long flags;
  int output_page;

  if (send_length < ETH_ZLEN) {
    for (unsigned int i = 0; i < ETH_ZLEN; i++)
      padded[i] = i < send_length ? data[i] : 0;
    data = padded;
    send_length = ETH_ZLEN;
  }

  // Mask the chip, then take the line out so the handler cannot run while
  // the frame is copied with local interrupts enabled.
  spin_lock_irqsave(&ei->page_lock, flags);
  reg_write(dev, NIC_INT_MASK, 0);
  spin_unlock_irqrestore(&ei->page_lock, flags);

  disable_irq_nosync(dev->irq);
  spin_lock(&ei->page_lock);
  ei->irqlock = 1;

  if (ei->tx1 == 0) {
    output_page = ei->tx_start_page;
    ei->tx1 = static_cast<s16>(send_length);
    if (msg_on(ei, NETIF_MSG_TX_QUEUED_BIT) && ei->tx2 > 0)
      ei_dbg(dev, "idle transmitter tx2=%d, lasttx=%d, txing=%d\n", ei->tx2,
             ei->lasttx, ei->txing);
  } else if (ei->tx2 == 0) {
    output_page = ei->tx_start_page + EI_TX_BUFFER_PAGES;
    ei->tx2 = static_cast<s16>(send_length);
    if (msg_on(ei, NETIF_MSG_TX_QUEUED_BIT) && ei->tx1 > 0)
      ei_dbg(dev, "idle transmitter, tx1=%d, lasttx=%d, txing=%d\n", ei->tx1,
             ei->lasttx, ei->txing);
  } else {
    if (msg_on(ei, NETIF_MSG_TX_ERR_BIT))
      ei_dbg(dev, "No Tx buffers free! tx1=%d tx2=%d last=%d\n", ei->tx1,
             ei->tx2, ei->lasttx);
    ei->irqlock = 0;
    netif_stop_queue(dev);
    reg_write(dev, NIC_INT_MASK, NIC_INT_ALL);
    spin_unlock(&ei->page_lock);
    enable_irq(dev->irq);
    dev->stats.tx_errors++;
    return NETDEV_TX_BUSY;
  }

  ei->block_output(dev, static_cast<int>(send_length), data, output_page);

  if (!ei->txing) {
    ei->txing = 1;
    trigger_send(dev, send_length, output_page);
    if (output_page == ei->tx_start_page) {
      ei->tx1 = -1;
      ei->lasttx = -1;
    } else {
      ei->tx2 = -1;
      ei->lasttx = -2;
    }
  } else {
    ei->txqueue++;
  }

  if (ei->tx1 && ei->tx2)
    netif_stop_queue(dev);
  else
    netif_start_queue(dev);

  ei->irqlock = 0;
  reg_write(dev, NIC_INT_MASK, NIC_INT_ALL);
  spin_unlock(&ei->page_lock);
  enable_irq(dev->irq);

  if (skb_shinfo(skb)->tx_flags & (SKBTX_SW_TSTAMP | SKBTX_BPF))
    skb_tstamp_tx(skb, nullptr);
  dev_consume_skb_any(skb);
  dev->stats.tx_bytes += send_length;
  return NETDEV_TX_OK;
}

netdev_tx_t ei_start_xmit(sk_buff* skb, net_device* dev) {
  return __ei_start_xmit(skb, dev);
}

// A transmission finished: free its buffer, start the waiting one, count
// the outcome and wake the queue. page_lock held.
static void ei_tx_intr(net_device* dev) {
  ei_device* ei = ei_priv(dev);
  const u8 status = reg_read(dev, NIC_TX_STATUS);

  reg_write(dev, NIC_INT_STATUS, NIC_INT_TX);
  ei->txqueue--;

  if (ei->tx1 < 0) {
    if (ei->lasttx != 1 && ei->lasttx != -1)
      pr_err("%s: bogus last_tx_buffer %d, tx1=%d\n", ei->name, ei->lasttx,
             ei->tx1);
    ei->tx1 = 0;
    if (ei->tx2 > 0) {
      ei->txing = 1;
      trigger_send(dev, static_cast<unsigned int>(ei->tx2),
                   ei->tx_start_page + EI_TX_BUFFER_PAGES);
      txq_trans_cond_update(netdev_get_tx_queue(dev, 0));
      ei->tx2 = -1;
      ei->lasttx = 2;
    } else {
      ei->txing = 0;
      ei->lasttx = 20;
    }
  } else if (ei->tx2 < 0) {
    if (ei->lasttx != 2 && ei->lasttx != -2)
      pr_err("%s: bogus last_tx_buffer %d, tx2=%d\n", ei->name, ei->lasttx,
             ei->tx2);
    ei->tx2 = 0;
    if (ei->tx1 > 0) {
      ei->txing = 1;
      trigger_send(dev, static_cast<unsigned int>(ei->tx1), ei->tx_start_page);
      txq_trans_cond_update(netdev_get_tx_queue(dev, 0));
      ei->tx1 = -1;
      ei->lasttx = 1;
    } else {
      ei->txing = 0;
      ei->lasttx = 10;
    }
  }

  if (status & NIC_TXS_COLLIDED) dev->stats.collisions++;
  // An aborted frame never left, whatever else the status says.
  if ((status & NIC_TXS_OK) && !(status & NIC_TXS_ABORTED)) {
    dev->stats.tx_packets++;
  } else {
    dev->stats.tx_errors++;
    if (status & NIC_TXS_ABORTED) {
      dev->stats.tx_aborted_errors++;
      dev->stats.collisions += 16;
    }
    if (status & NIC_TXS_NO_CARRIER) dev->stats.tx_carrier_errors++;
    if (status & NIC_TXS_UNDERRUN) dev->stats.tx_fifo_errors++;
    if (status & NIC_TXS_HEARTBEAT) dev->stats.tx_heartbeat_errors++;
    if (status & NIC_TXS_LATE_COLLISION) dev->stats.tx_window_errors++;
  }
  netif_wake_queue(dev);
}

// A transmit error: aborted and underrun frames finish their buffer; other
// errors are only counted. page_lock held.
static void ei_tx_failure_intr(net_device* dev) {
  const u8 status = reg_read(dev, NIC_TX_STATUS);

  reg_write(dev, NIC_INT_STATUS, NIC_INT_TX_ERR);
  if (status & (NIC_TXS_ABORTED | NIC_TXS_UNDERRUN)) {
    ei_tx_intr(dev);
  } else {
    dev->stats.tx_errors++;
    if (status & NIC_TXS_NO_CARRIER) dev->stats.tx_carrier_errors++;
    if (status & NIC_TXS_HEARTBEAT) dev->stats.tx_heartbeat_errors++;
    if (status & NIC_TXS_LATE_COLLISION) dev->stats.tx_window_errors++;
  }
}

// The receive ring overflowed: stop, drain in loopback, restart and send
// again a frame the stop cut off. page_lock held.
static void ei_rx_overrun(net_device* dev) {
  ei_device* ei = ei_priv(dev);
  const u8 was_txing = reg_read(dev, NIC_COMMAND) & NIC_CMD_TRANSMIT;

  reg_write(dev, NIC_COMMAND, CMD_STOP_PAGE0);
  if (msg_on(ei, NETIF_MSG_RX_ERR_BIT)) ei_dbg(dev, "Receiver overrun\n");
  dev->stats.rx_over_errors++;

  mdelay(10);

  reg_write(dev, NIC_DMA_COUNT_LO, 0);
  reg_write(dev, NIC_DMA_COUNT_HI, 0);

  const bool must_resend = was_txing && !(reg_read(dev, NIC_INT_STATUS) &
                                          (NIC_INT_TX | NIC_INT_TX_ERR));

  reg_write(dev, NIC_TX_CONFIG, NIC_TXCFG_LOOPBACK);
  reg_write(dev, NIC_COMMAND, CMD_START_PAGE0);

  ei_receive(dev);

  reg_write(dev, NIC_INT_STATUS, NIC_INT_OVERFLOW);
  reg_write(dev, NIC_TX_CONFIG, NIC_TXCFG_NORMAL);
  if (must_resend) reg_write(dev, NIC_COMMAND, CMD_TRANSMIT);
}

// The service loop: at most EI_INT_SERVICE_LIMIT - 1 passes.
static irqreturn_t __ei_interrupt(net_device* dev) {
  ei_device* ei = ei_priv(dev);

  spin_lock(&ei->page_lock);

  if (ei->irqlock) {
    // The transmit path masks every interrupt before it sets irqlock.
    netdev_err(dev,
               "Interrupted while interrupts are masked! isr=%#2x imr=%#2x\n",
               reg_read(dev, NIC_INT_STATUS), 0);
    spin_unlock(&ei->page_lock);
    return IRQ_NONE;
  }

  reg_write(dev, NIC_COMMAND, CMD_PAGE0);
  if (msg_on(ei, NETIF_MSG_INTR_BIT))
    ei_dbg(dev, "interrupt(isr=%#2.2x)\n", reg_read(dev, NIC_INT_STATUS));

  u8 status = reg_read(dev, NIC_INT_STATUS);
  if (status == 0) {
    spin_unlock(&ei->page_lock);
    return IRQ_NONE;
  }

  for (int pass = 1;;) {
    if (!netif_running(dev)) {
      netdev_warn(dev, "interrupt from stopped card\n");
      reg_write(dev, NIC_INT_STATUS, status);
      spin_unlock(&ei->page_lock);
      return IRQ_HANDLED;
    }

    if (status & NIC_INT_OVERFLOW)
      ei_rx_overrun(dev);
    else if (status & (NIC_INT_RX | NIC_INT_RX_ERR))
      ei_receive(dev);

    if (status & NIC_INT_TX)
      ei_tx_intr(dev);
    else if (status & NIC_INT_TX_ERR)
      ei_tx_failure_intr(dev);

    if (status & NIC_INT_TALLY) {
      dev->stats.rx_frame_errors += reg_read(dev, NIC_TALLY_FRAME);
      dev->stats.rx_crc_errors += reg_read(dev, NIC_TALLY_CRC);
      dev->stats.rx_missed_errors += reg_read(dev, NIC_TALLY_MISSED);
      reg_write(dev, NIC_INT_STATUS, NIC_INT_TALLY);
    }
    if (status & NIC_INT_DMA_DONE)
      reg_write(dev, NIC_INT_STATUS, NIC_INT_DMA_DONE);

    reg_write(dev, NIC_COMMAND, CMD_START_PAGE0);

    status = reg_read(dev, NIC_INT_STATUS);
    if (status == 0) {
      spin_unlock(&ei->page_lock);
      return IRQ_HANDLED;
    }
    if (++pass == EI_INT_SERVICE_LIMIT) break;
  }

  if (msg_on(ei, NETIF_MSG_INTR_BIT)) {
    reg_write(dev, NIC_COMMAND, CMD_START_PAGE0);
    if (status != 0xff)
      netdev_warn(dev, "Too much work at interrupt, status %#2.2x\n", status);
    reg_write(dev, NIC_INT_STATUS, NIC_INT_ALL);
  }
  spin_unlock(&ei->page_lock);
  return IRQ_HANDLED;
}

irqreturn_t ei_interrupt(int irq, void* dev_id) {
  (void)irq;
  return __ei_interrupt(static_cast<net_device*>(dev_id));
}

void ei_poll(net_device* dev) {
  disable_irq(static_cast<unsigned int>(dev->irq));
  __ei_interrupt(dev);
  enable_irq(static_cast<unsigned int>(dev->irq));
}

// The transmit watchdog fired: diagnose, reset the board and restart.
static void __ei_tx_timeout(net_device* dev) {
  ei_device* ei = ei_priv(dev);
  const unsigned long now = jiffies;
  const unsigned long sent = dev_trans_start(dev);
  unsigned long flags;

  dev->stats.tx_errors++;

  // Page 0 is selected whenever the lock is free.
  spin_lock_irqsave(&ei->page_lock, flags);
  const u8 txsr = reg_read(dev, NIC_TX_STATUS);
  const u8 isr = reg_read(dev, NIC_INT_STATUS);
  spin_unlock_irqrestore(&ei->page_lock, flags);

  ei_dbg(dev, "Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d\n",
         (txsr & NIC_TXS_ABORTED) ? "excess collisions."
         : isr                    ? "lost interrupt?"
                                  : "cable problem?",
         txsr, isr, static_cast<int>(now - sent));

  if (!isr && !dev->stats.tx_packets) ei->interface_num ^= 1;

  disable_irq_nosync(static_cast<unsigned int>(dev->irq));
  spin_lock(&ei->page_lock);
  ei->reset_8390(dev);
  __NS8390_init(dev, 1);
  spin_unlock(&ei->page_lock);
  enable_irq(static_cast<unsigned int>(dev->irq));
  netif_wake_queue(dev);
}

void ei_tx_timeout(net_device* dev, unsigned int txqueue) {
  (void)txqueue;
  __ei_tx_timeout(dev);
}

const net_device_ops ei_netdev_ops = {
    .ndo_open = ei_open,
    .ndo_stop = ei_close,
    .ndo_start_xmit = ei_start_xmit,
    .ndo_set_rx_mode = ei_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = ei_tx_timeout,
    .ndo_get_stats = ei_get_stats,
    .ndo_poll_controller = ei_poll,
};

}  // extern "C"
