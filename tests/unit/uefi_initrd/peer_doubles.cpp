// Stand-ins for the routines of another stub area that the initrd loader,
// the measured-boot code and their tests call: the option state and
// load-option unwrapping of its command line. They follow those
// routines' interfaces and are weak, so the stub's own definitions win
// wherever they are linked in.
#include "load_option_unwrap.h"
#include "stub_option_state.h"

__attribute__((weak)) stub_options stub_option_state;

// The tests give plain text as load options.
__attribute__((weak)) void unwrap_load_option_descriptor(void**, u32*) {}
