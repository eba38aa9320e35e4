// The data-acquisition driver "8255": standalone 8255 programmable
// peripheral interface chips, one per I/O base given in the configuration
// options, each attached as one digital-I/O subdevice. The framework
// allocates the subdevices and reserves the ports; its 8255 library drives
// the chips.

#include "kcore/device.h"
#include "kcore/ioport.h"
#include "kcore/module.h"
#include "kcore/tellvo/tellvo_8255.h"
#include "kcore/tellvo/tellvodev.h"

namespace {

// The leading non-zero options, at most all of them.
int count_chip_options(const tellvo_devconfig* it) {
  int n = 0;
  while (n < TELLVO_NDEVCONFOPTS && it->options[n] != 0) ++n;
  return n;
}

int dev_8255_attach(tellvo_device* dev, tellvo_devconfig* it) {
  const int nchips = count_chip_options(it);
  if (nchips == 0) {
    dev_warn(dev->class_dev, "no devices specified\n");
    return -EINVAL;
  }

  int ret = tellvo_alloc_subdevices(dev, nchips);
  if (ret) return ret;

  // Only options that were counted name a chip.
  for (int i = 0; i < dev->n_subdevices && i < nchips; i++) {
    tellvo_subdevice* s = &dev->subdevices[i];
    const unsigned long iobase =
        static_cast<unsigned long>(static_cast<long>(it->options[i]));

    // A failure leaves the earlier chips set up; detach releases them.
    ret = __tellvo_request_region(dev, iobase, I8255_SIZE);
    if (ret) return ret;

    ret = subdev_8255_io_init(dev, s, iobase);
    if (ret) {
      // Detach skips an unused subdevice, so its ports go back now.
      __release_region(&ioport_resource, iobase, I8255_SIZE);
      s->type = TELLVO_SUBD_UNUSED;
      return ret;
    }
  }
  return 0;
}

void dev_8255_detach(tellvo_device* dev) {
  for (int i = 0; i < dev->n_subdevices; i++) {
    tellvo_subdevice* s = &dev->subdevices[i];
    if (s->type != TELLVO_SUBD_UNUSED)
      __release_region(&ioport_resource, subdev_8255_regbase(s), I8255_SIZE);
  }
}

tellvo_driver dev_8255_driver = {
    .next = nullptr,
    .driver_name = "8255",
    .module = &__this_module,
    .attach = dev_8255_attach,
    .detach = dev_8255_detach,
    .auto_attach = nullptr,
    .num_names = 0,
    .pad = 0,
    .board_name = nullptr,
    .offset = 0,
    .pad2 = 0,
};

}  // namespace

extern "C" int dev_8255_driver_init(void) {
  return tellvo_driver_register(&dev_8255_driver);
}

extern "C" void dev_8255_driver_exit(void) {
  tellvo_driver_unregister(&dev_8255_driver);
}

MODULE_RECORD(ppidio, dev_8255_driver_init, dev_8255_driver_exit)
// clang-format off
MODULE_INFO_BLOCK(
    MODINFO("license", "GPL")
    MODINFO("description", "Tellvo driver for standalone 8255 devices")
    MODINFO("author", "Tellvo project - https://tellvo.example.org")
    MODINFO("depends", "tellvo,tellvo_8255")
    MODINFO("intree", "Y")
    MODINFO("name", "ppidio")
    MODINFO("retpoline", "Y")
    MODINFO("vermagic", KCORE_VERMAGIC));
// clang-format on
