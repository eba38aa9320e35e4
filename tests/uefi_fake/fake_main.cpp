// main() of test binaries that use the fake firmware: runs every test on a
// stack below 4 GiB, so that the stub's locals can be handed to 32-bit
// firmware as they are on the machine.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <cstdio>

namespace {

// Below the fake firmware's arena (fake_firmware.cpp); the test binary and
// its heap lie above both (add_uefi_stub_test in CMakeLists.txt).
constexpr unsigned long STACK_BASE = 0x0c000000;
constexpr size_t STACK_SIZE = 32u << 20;

int result = 1;

void* run_tests(void*) {
  result = RUN_ALL_TESTS();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  void* stack = mmap(
      reinterpret_cast<void*>(STACK_BASE), STACK_SIZE, PROT_READ | PROT_WRITE,
      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (stack != reinterpret_cast<void*>(STACK_BASE)) {
    std::perror("low test stack");
    return 1;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, STACK_SIZE);
  pthread_t thread;
  if (pthread_create(&thread, &attr, run_tests, nullptr) != 0) {
    std::perror("test thread");
    return 1;
  }
  pthread_join(thread, nullptr);
  return result;
}
