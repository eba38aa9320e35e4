// Reaches its data PC-relatively only: nothing to relocate.
namespace {
int counter;
}
extern "C" [[noreturn]] void boot_link_entry() {
  for (;;) asm volatile("" : "+m"(counter));
}
