// The fake firmware's timers on a virtual clock, scripted keys and the
// captured console.
#include <algorithm>

#include "fake_firmware.h"
#include "fake_internal.h"

namespace uefi_fake {

using namespace detail;

// ---- Events, timers and keys ----

efi_status_t Firmware::create_event(u32 type, u32, void* notify, void*,
                                    efi_event_t* event) {
  if (!event) return EFI_INVALID_PARAMETER;
  if (type != EVT_TIMER || notify) {
    detail::fail("CreateEvent: only plain timer events are modelled");
    return EFI_UNSUPPORTED;
  }
  // The allocation serves as a unique address to key events_ by; its contents are not used here.
  efi_event_t e = firmware_alloc(16);
  events_[e] = Event{false};
  *event = e;
  return EFI_SUCCESS;
}

// The trigger counts from the present virtual time. Setting a timer again replaces its deadline
// and period, and the key event is refused because its state comes from the scripted keys alone.
efi_status_t Firmware::set_timer(efi_event_t event, u32 type, u64 trigger) {
  auto it = events_.find(event);
  if (it == events_.end() || it->second.key || type > TimerRelative)
    return EFI_INVALID_PARAMETER;
  Event& e = it->second;
  e.armed = type != TimerCancel;
  e.deadline = now_ + trigger;
  e.period = type == TimerPeriodic ? trigger : 0;
  return EFI_SUCCESS;
}

bool Firmware::key_ready() const {
  for (auto& k : keys_)
    if (k.at <= now_) return true;
  return false;
}

// Returns the first signalled event in list order; when none is, the clock jumps to the earliest
// deadline or key and the list is checked again. With now_ at 100 and timers due at 150 and 120,
// the clock moves to 120 and the index is 1.
efi_status_t Firmware::wait_for_event(u64 count, efi_event_t* events,
                                      u64* index) {
  if (count == 0 || !events || !index) return EFI_INVALID_PARAMETER;
  std::vector<Event*> list;
  for (u64 i = 0; i < count; ++i) {
    // On 32-bit firmware the array still holds the caller's packed 4-byte events, so it must be
    // indexed as u32.
    efi_event_t e = is64()
                        ? events[i]
                        : reinterpret_cast<efi_event_t>(static_cast<uintptr_t>(
                              reinterpret_cast<const u32*>(events)[i]));
    auto it = events_.find(e);
    if (it == events_.end()) {
      *index = i;
      return EFI_INVALID_PARAMETER;
    }
    list.push_back(&it->second);
  }
  for (;;) {
    for (u64 i = 0; i < count; ++i) {
      Event& e = *list[i];
      const bool signalled =
          e.key ? key_ready() : (e.armed && e.deadline <= now_);
      if (!signalled) continue;
      // A key event stays signalled until read_key takes the key. A periodic timer advances from
      // its old deadline, not from now_: due at 100 with period 50 and now_ at 230, it fires three
      // times at once and then waits for 250.
      if (!e.key) {
        if (e.period)
          e.deadline += e.period;
        else
          e.armed = false;
      }
      *index = i;
      return EFI_SUCCESS;
    }
    u64 next = ~0ull;
    for (Event* e : list) {
      if (e->key) {
        for (auto& k : keys_) next = std::min(next, k.at);
      } else if (e->armed) {
        next = std::min(next, e->deadline);
      }
    }
    // With no armed timer and no scripted key in the list, no passing of time could end the loop.
    if (next == ~0ull) {
      detail::fail("WaitForEvent on events that are never signalled");
      scribble(index);
      return EFI_UNSUPPORTED;
    }
    // Anything already due was returned above, so the jump goes forward and the next pass finds an
    // event.
    now_ = std::max(now_, next);
  }
}

efi_status_t Firmware::close_event(efi_event_t event) {
  auto it = events_.find(event);
  if (it == events_.end() || it->second.key) return EFI_INVALID_PARAMETER;
  events_.erase(it);
  return EFI_SUCCESS;
}

// The sort keeps the earliest key in front, where read_key looks; being stable, it leaves keys of
// equal time in the order they were queued.
void Firmware::queue_key(efi_input_key_t key, u64 at) {
  keys_.push_back({key, at});
  std::stable_sort(keys_.begin(), keys_.end(),
                   [](const Key& a, const Key& b) { return a.at < b.at; });
}

// Does not move the clock: a key scripted for later is not ready until now_ has reached its time.
efi_status_t Firmware::read_key(void*, efi_input_key_t* key) {
  if (!key) return EFI_INVALID_PARAMETER;
  if (keys_.empty() || keys_.front().at > now_) {
    scribble(key);
    return EFI_NOT_READY;
  }
  *key = keys_.front().key;
  keys_.erase(keys_.begin());
  return EFI_SUCCESS;
}

// ---- Console ----

std::string Firmware::console_text() const {
  std::string out;
  for (auto& call : output_calls_) {
    for (size_t i = 0; i < call.size(); ++i) {
      u32 unit = call[i];
      // A surrogate pair is joined only within one output call. For example 0xd83d 0xde00 gives
      // 0x10000 + 0xf400 + 0x200 = 0x1f600; a half without its partner becomes U+FFFD below.
      if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < call.size() &&
          call[i + 1] >= 0xdc00 && call[i + 1] <= 0xdfff) {
        append_utf8(
            out, 0x10000 + ((unit - 0xd800) << 10) + (call[i + 1] - 0xdc00u));
        ++i;
      } else if (unit >= 0xd800 && unit <= 0xdfff) {
        append_utf8(out, 0xfffd);
      } else {
        append_utf8(out, unit);
      }
    }
  }
  return out;
}

void Firmware::remove_con_out() {
  if (is64()) {
    static_cast<efi_system_table<efi_w64>*>(system_table_)->ConOut = nullptr;
  } else {
    static_cast<efi_system_table<efi_w32>*>(system_table_)->ConOut.address = 0;
  }
}

void Firmware::remove_con_in() {
  if (is64()) {
    static_cast<efi_system_table<efi_w64>*>(system_table_)->ConIn = nullptr;
  } else {
    static_cast<efi_system_table<efi_w32>*>(system_table_)->ConIn.address = 0;
  }
}

}  // namespace uefi_fake
