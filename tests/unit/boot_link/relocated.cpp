// An absolute pointer in data: a position-independent link turns it into a
// dynamic relocation.
namespace {
int target;
}
extern "C" {
int* volatile target_pointer = &target;
[[noreturn]] void boot_link_entry() {
  for (;;) asm volatile("" ::"r"(*target_pointer));
}
}
