// Entry point of the extension module _pravol. The module's execution step
// defines the API group by group, each group in its own definition function.
#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(_pravol, m) {
    m.doc() = "Compiled part of the pravol package; import pravol instead.";
}
