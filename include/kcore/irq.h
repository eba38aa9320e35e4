// Interrupt lines.
#pragma once

#include "kcore/types.h"

// Connects handlers to interrupt lines and masks those lines; a handler's return value tells the
// core whether its device was the source, which matters on shared lines.
enum irqreturn_t : int {
  IRQ_NONE = 0,
  IRQ_HANDLED = 1,
  IRQ_WAKE_THREAD = 2,
};

using irq_handler_t = irqreturn_t (*)(int irq, void* dev_id);

#define IRQF_SHARED 0x80ul

extern "C" {
int KCORE_FN(request_threaded_irq)(unsigned int irq, irq_handler_t handler,
                                   irq_handler_t thread_fn, unsigned long flags,
                                   const char* name, void* dev_id);
const void* KCORE_FN(free_irq)(unsigned int irq, void* dev_id);
// Waits for running handlers of the line.
void KCORE_FN(disable_irq)(unsigned int irq);
// Does not wait for running handlers, so a handler can mask its own line without deadlocking.
void KCORE_FN(disable_irq_nosync)(unsigned int irq);
void KCORE_FN(enable_irq)(unsigned int irq);
}

inline int request_irq(unsigned int irq, irq_handler_t handler,
                       unsigned long flags, const char* name, void* dev_id) {
  // With a null thread_fn there is no thread to wake, so the handler completes the work itself.
  return KCORE_FN(request_threaded_irq)(irq, handler, nullptr, flags, name,
                                        dev_id);
}
