// Interrupt lines: handlers requested by modules, raised by tests.
#include "kcore/irq.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "model.h"

namespace modhost {
namespace {

// Keeps a table of interrupt lines with their handlers, disable depth and count of raises in
// progress. raise_irq copies a line's handlers under the lock and calls them on the raising thread
// after letting the lock go, so other threads can use the table meanwhile. kcore_disable_irq waits
// for the running count to reach zero, and raise_irq signals handlers_done after lowering it. The
// mutex guards the table, while running_lines belongs to each thread.
struct Handler {
  irq_handler_t fn;
  void* dev_id;
  std::string name;
  unsigned long flags;
};
struct Line {
  std::vector<Handler> handlers;
  int depth = 0;    // disable depth
  // Goes up once per raise_irq call, however many handlers share the line.
  int running = 0;  // handlers running now
};

std::recursive_mutex mu;
// Signalled whenever a line's handlers stop running.
std::condition_variable_any handlers_done;
std::map<unsigned, Line>& lines() {
  static std::map<unsigned, Line> l;
  return l;
}
// A stack, since a handler may raise another line; kcore_disable_irq uses it to recognise a call
// from the line's own handler.
thread_local std::vector<unsigned> running_lines;

struct Registration {
  Registration() {
    on_reset([] {
      std::lock_guard<std::recursive_mutex> g(mu);
      lines().clear();
    });
    on_unload([](const Module& m) {
      std::lock_guard<std::recursive_mutex> g(mu);
      for (auto& [irq, line] : lines())
        for (const auto& h : line.handlers)
          if (m.contains(reinterpret_cast<uintptr_t>(h.fn)))
            violation("module %s unloaded with interrupt %u still requested",
                      m.shown_name().c_str(), irq);
    });
  }
} registration;

}  // namespace

IrqResult raise_irq(unsigned irq) {
  std::vector<Handler> hs;
  {
    std::lock_guard<std::recursive_mutex> g(mu);
    auto it = lines().find(irq);
    if (it == lines().end() || it->second.handlers.empty())
      return IrqResult::kNoHandler;
    if (it->second.depth > 0) return IrqResult::kLineDisabled;
    hs = it->second.handlers;
    // Raised under the same lock as the depth test, so a concurrent disable either stops this
    // raise or sees it running and waits.
    ++it->second.running;
  }
  const bool was_on = local_irqs_enabled();
  // Handlers run with interrupts off and irq_depth raised, so in_atomic is true and might_sleep
  // reports a sleeping call made from one.
  set_local_irqs(false);
  ++irq_depth;
  running_lines.push_back(irq);
  bool handled = false;
  // The loop goes on after a handler has claimed the interrupt, because several devices on a
  // shared line may need service.
  for (const auto& h : hs)
    if (h.fn(static_cast<int>(irq), h.dev_id) != IRQ_NONE) handled = true;
  running_lines.pop_back();
  --irq_depth;
  set_local_irqs(was_on);
  {
    std::lock_guard<std::recursive_mutex> g(mu);
    --lines()[irq].running;
  }
  handlers_done.notify_all();
  return handled ? IrqResult::kHandled : IrqResult::kNone;
}

bool irq_requested(unsigned irq) {
  std::lock_guard<std::recursive_mutex> g(mu);
  auto it = lines().find(irq);
  // An entry can exist without handlers, for instance after free_irq or when the line was only
  // disabled.
  return it != lines().end() && !it->second.handlers.empty();
}

int irq_disable_depth(unsigned irq) {
  std::lock_guard<std::recursive_mutex> g(mu);
  auto it = lines().find(irq);
  return it == lines().end() ? 0 : it->second.depth;
}

}  // namespace modhost

using namespace modhost;

extern "C" {

int kcore_request_threaded_irq(unsigned int irq, irq_handler_t handler,
                               irq_handler_t thread_fn, unsigned long flags,
                               const char* name, void* dev_id) {
  might_sleep("request_irq");
  if (!handler || thread_fn) return -EINVAL;
  if (int e = injected_error("request_irq")) return e;
  std::lock_guard<std::recursive_mutex> g(mu);
  Line& l = lines()[irq];
  if (!l.handlers.empty()) {
    // Sharing needs the flag on the new request and on each handler already there; one without it
    // gives -EBUSY.
    bool all_shared = flags & IRQF_SHARED;
    for (const auto& h : l.handlers)
      if (!(h.flags & IRQF_SHARED)) all_shared = false;
    if (!all_shared) return -EBUSY;
  }
  // free_irq finds a handler by dev_id alone, so a shared one needs a non-null id to be told
  // apart.
  if (flags & IRQF_SHARED && !dev_id) return -EINVAL;
  l.handlers.push_back({handler, dev_id, name ? name : "", flags});
  return 0;
}

const void* kcore_free_irq(unsigned int irq, void* dev_id) {
  might_sleep("free_irq");
  std::lock_guard<std::recursive_mutex> g(mu);
  auto it = lines().find(irq);
  if (it != lines().end()) {
    auto& hs = it->second.handlers;
    for (size_t i = 0; i < hs.size(); ++i)
      if (hs[i].dev_id == dev_id) {
        hs.erase(hs.begin() + static_cast<long>(i));
        return nullptr;
      }
  }
  violation("free_irq(%u, %p): no such handler", irq, dev_id);
  return nullptr;
}

// Once the line is off no handler of it starts; one already running on
// another thread is waited for. From the line's own handler that wait could
// never end: a violation, and no wait.
void kcore_disable_irq(unsigned int irq) {
  bool own = false;
  for (unsigned r : running_lines)
    if (r == irq) own = true;
  if (own) violation("disable_irq(%u) from its own handler waits forever", irq);
  std::unique_lock<std::recursive_mutex> g(mu);
  // Raised before the wait, so that no new raise can start and the running count can only fall.
  ++lines()[irq].depth;
  if (own) return;
  // The wait lets go of the mutex, which raise_irq needs in order to lower the count.
  handlers_done.wait(g, [&] { return lines()[irq].running == 0; });
}

void kcore_disable_irq_nosync(unsigned int irq) {
  std::lock_guard<std::recursive_mutex> g(mu);
  ++lines()[irq].depth;
}

void kcore_enable_irq(unsigned int irq) {
  std::lock_guard<std::recursive_mutex> g(mu);
  Line& l = lines()[irq];
  // Disables nest: after two of them, one enable leaves depth 1 and raise_irq still returns
  // kLineDisabled.
  if (l.depth == 0) {
    violation("enable_irq(%u) without a matching disable", irq);
    return;
  }
  --l.depth;
}

}  // extern "C"
