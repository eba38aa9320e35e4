// A test board for the 8390 core: the chip's registers at the I/O base, the
// board's 64 KiB packet memory shared with the host (the test points `mem`
// of the device's ei_device at it), a memory-window latch the board opens
// around every access to that memory, and a reset port. The board supplies
// the four callbacks and leaves everything else to the core's exports.
#include "kcore/8390/ei_device.h"
#include "kcore/io.h"
#include "kcore/module.h"
#include "kcore/printk.h"

namespace {

int io = 0x300;
int irq = 9;

constexpr int kMemBytes = 256 * EI_PAGE_SIZE;
constexpr u8 kTxStartPage = 0x40;
// EI_TX_BUFFER_PAGES is 6 by the fixture's kRxStart of 0x4c, so two transmit buffers fill pages
// 0x40 to 0x4b. The receive ring takes pages 0x4c to 0x7f, since kStopPage is exclusive.
constexpr u8 kRxStartPage = kTxStartPage + 2 * EI_TX_BUFFER_PAGES;
constexpr u8 kStopPage = 0x80;
constexpr u16 kWindowPort = 0x10;
constexpr u16 kResetPort = 0x1f;
constexpr u8 kIsrReset = 0x80;
const u8 kStation[ETH_ALEN] = {0x02, 0x00, 0x86, 0x39, 0x0e, 0x01};

void window(net_device* dev, bool open) {
  outb(open ? 1 : 0, static_cast<u16>(dev->base_addr + kWindowPort));
}

// Stays null until the test points mem at the chip's memory, which happens after eiboard_init has
// run, so the three copying callbacks check it.
u8* memory(net_device* dev) { return static_cast<u8*>(ei_priv(dev)->mem); }

void copy_bytes(u8* to, const u8* from, int n) {
  for (int i = 0; i < n; i++) to[i] = from[i];
}

// Yields an all-zero header when there is no memory or the page lies outside 0 to 255. The count
// is stored low byte first: 0xf2 then 0x05 gives 0x05f2, or 1522.
void board_get_hdr(net_device* dev, e8390_pkt_hdr* hdr, int ring_page) {
  u8* mem = memory(dev);
  if (!mem || ring_page < 0 || ring_page > 0xff) {
    *hdr = {};
    return;
  }
  window(dev, true);
  const u8* p = mem + ring_page * EI_PAGE_SIZE;
  hdr->status = p[0];
  hdr->next = p[1];
  hdr->count = static_cast<u16>(p[2] | (p[3] << 8));
  window(dev, false);
}

// Copies count bytes from ring_offset, continuing at the ring's first page
// when the frame runs past its last one.
void board_block_input(net_device* dev, int count, sk_buff* skb,
                       int ring_offset) {
  ei_device* ei = ei_priv(dev);
  u8* mem = memory(dev);
  const int ring_start = ei->rx_start_page * EI_PAGE_SIZE;
  const int ring_end = ei->stop_page * EI_PAGE_SIZE;
  const int ring_bytes = ring_end - ring_start;
  // The caller must already have sized skb to hold count bytes. A request that fails a check
  // leaves the buffer untouched and the window closed.
  if (!mem || count < 0 || count > ring_bytes || ring_offset < ring_start ||
      ring_offset >= ring_end || static_cast<u32>(count) > skb->len)
    return;
  window(dev, true);
  // Splits the copy at the ring's end. With 1000 bytes at offset 0x7f04 and the ring ending at
  // 0x8000, first is 252 and the other 748 come from 0x4c00. A frame that does not wrap makes the
  // second copy zero bytes long.
  const int first =
      count < ring_end - ring_offset ? count : ring_end - ring_offset;
  copy_bytes(skb->data, mem + ring_offset, first);
  copy_bytes(skb->data + first, mem + ring_start, count - first);
  window(dev, false);
}

void board_block_output(net_device* dev, int count, const unsigned char* buf,
                        int start_page) {
  u8* mem = memory(dev);
  if (!mem || count < 0 || start_page < 0 || start_page > 0xff) return;
  const int at = start_page * EI_PAGE_SIZE;
  // Keeps the copy inside the 64 KiB: start page 0xff leaves room for 256 bytes.
  if (count > kMemBytes - at) count = kMemBytes - at;
  window(dev, true);
  copy_bytes(mem + at, buf, count);
  window(dev, false);
}

// Called with page_lock held, by eiboard_init here and by the core's transmit watchdog. The wait
// for the reset bit is bounded at 100 reads, and the bit is then acknowledged by writing it back.
void board_reset(net_device* dev) {
  ei_device* ei = ei_priv(dev);
  const u16 base = static_cast<u16>(dev->base_addr);
  outb(0, static_cast<u16>(base + kResetPort));
  for (int i = 0; i < 100; i++)
    if (inb(static_cast<u16>(base + NIC_INT_STATUS)) & kIsrReset) break;
  outb(kIsrReset, static_cast<u16>(base + NIC_INT_STATUS));
  ei->txing = 0;
  ei->dmaing = 0;
}

}  // namespace

MODULE_PARAM_INT(io, 0444);
MODULE_PARAM_INT(irq, 0444);

extern "C" {

net_device* eiboard_dev = nullptr;

int eiboard_init(void) {
  net_device* dev = __alloc_ei_netdev(0);
  if (!dev) return -ENOMEM;
  ei_device* ei = ei_priv(dev);
  dev->base_addr = static_cast<unsigned long>(io);
  dev->irq = irq;
  eth_hw_addr_set(dev, kStation);
  ei->name = "eiboard";
  ei->reset_8390 = board_reset;
  ei->get_8390_hdr = board_get_hdr;
  ei->block_input = board_block_input;
  ei->block_output = board_block_output;
  ei->tx_start_page = kTxStartPage;
  ei->rx_start_page = kRxStartPage;
  ei->stop_page = kStopPage;
  ei->word16 = 0;
  ei->bigendian = 0;

  unsigned long flags;
  // The core expects page_lock around chip setup, and the interrupt handler is not installed until
  // the chip has been initialised.
  spin_lock_irqsave(&ei->page_lock, flags);
  board_reset(dev);
  NS8390_init(dev, 0);
  spin_unlock_irqrestore(&ei->page_lock, flags);

  int err =
      request_irq(static_cast<unsigned>(irq), ei_interrupt, 0, "eiboard", dev);
  // Failures undo the completed steps in reverse order, so the handler is gone before the device
  // it was given is freed.
  if (err) {
    free_netdev(dev);
    return err;
  }
  err = register_netdev(dev);
  if (err) {
    free_irq(static_cast<unsigned>(irq), dev);
    free_netdev(dev);
    return err;
  }
  eiboard_dev = dev;
  pr_info("eiboard: %s at %#x, irq %d\n", dev->name, io, irq);
  return 0;
}

// The device is unregistered first, while its interrupt still works, and freed last because the
// handler's argument is dev.
void eiboard_exit(void) {
  net_device* dev = eiboard_dev;
  eiboard_dev = nullptr;
  unregister_netdev(dev);
  free_irq(static_cast<unsigned>(irq), dev);
  free_netdev(dev);
}

}  // extern "C"

MODULE_INFO_BLOCK(
    MODINFO("license", "GPL") MODINFO("description", "8390 core test board")
        MODINFO("parm", "io:I/O base of the board")
            MODINFO("parmtype", "io:int") MODINFO("parm", "irq:interrupt line")
                MODINFO("parmtype", "irq:int") MODINFO("depends", "eicore")
                    MODINFO("intree", "Y") MODINFO("name", "eiboard")
                        MODINFO("retpoline", "Y")
                            MODINFO("vermagic", KCORE_VERMAGIC));
MODULE_RECORD(eiboard, eiboard_init, eiboard_exit);
EXPORT_TABLE(EXPORT_ENTRY(eiboard_dev));
