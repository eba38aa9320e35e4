// The PCI functions of a QMP query-pci reply: one function's entry found by
// its class or its place, the numbers in it and its memory BARs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "qmp_client.h"

namespace qemu_harness {

// The JSON object of one function in a query-pci reply, or an empty text:
// the first function of a class (0x0300 for VGA), or the one at
// bus:slot.function.
std::string pci_function_by_class(const std::string& reply,
                                  unsigned class_code);
std::string pci_function_at(const std::string& reply, unsigned bus,
                            unsigned slot, unsigned function);

// The first number under "key" in a JSON text (for a function's entry:
// "vendor", "device", "bus", "slot", "function"); -1 when absent.
long long json_number(const std::string& json, const std::string& key);

// The address BAR n of a function's entry is programmed with; -1 while the
// firmware has not assigned it (or the function has no such BAR).
long long pci_bar_address(const std::string& function, unsigned bar);

// Asks each machine's query-pci in turn until BAR n of the first function
// of class_code is assigned on all of them: for each machine, the reply that
// showed the BAR assigned (empty when the time ran out or the machine went
// away first).
std::vector<std::string> await_pci_bar(const std::vector<Qmp*>& machines,
                                       unsigned class_code, unsigned bar,
                                       std::chrono::seconds limit);
// The same on one machine: the BAR's address, or -1.
long long await_pci_bar(Qmp& qmp, unsigned class_code, unsigned bar,
                        std::chrono::seconds limit);

}  // namespace qemu_harness
