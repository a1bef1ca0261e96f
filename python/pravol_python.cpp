// Entry point of the extension module _pravol. The module's execution step
// sets the binding library's leak report and defines the API group by group,
// each group in its own definition function, in the order below; nothing else
// happens at load time.
#include "module.hpp"

#include <string>

namespace pravol::python {

std::string plain_signature(nb::handle probe, const char* name) {
    // One overload: (text, docstring, defaults). The probe has no name, so the
    // text reads "def (a: object | None, b: object | None = \\0) -> result",
    // each default shown as a backslash and its index among the defaults.
    nb::object rendered = probe.attr("__nb_signature__")[0];
    const std::string text = utf8_text(rendered[0]);
    nb::object defaults = rendered[2];
    const std::string none = ": object | None";
    const std::string placeholder = " = \\";
    std::string signature = std::string("def ") + name;
    for (std::size_t at = text.find('('); at < text.size();) {
        if (text.compare(at, none.size(), none) == 0) {
            signature += ": object";
            at += none.size();
        } else if (text.compare(at, placeholder.size(), placeholder) == 0) {
            std::size_t end = at + placeholder.size();
            while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
            const std::size_t index = std::stoul(text.substr(at + placeholder.size(), end - at - placeholder.size()));
            signature += " = " + repr_of(defaults[index]);
            at = end;
        } else {
            signature += text[at++];
        }
    }
    return signature;
}

}  // namespace pravol::python

NB_MODULE(_pravol, m) {
    using namespace pravol::python;
    m.doc() = "Compiled part of the pravol package; import pravol instead.";
    // nanobind reports every bound object still alive when the interpreter
    // ends as a leak, so a daemon thread that holds a Mask at exit prints one
    // though nothing leaks. Users get no such report; the test build keeps it
    // (PRAVOL_LEAK_WARNINGS), where it catches real leaks. The module's own
    // binding domain keeps the switch from reaching other packages' modules.
#ifndef PRAVOL_LEAK_WARNINGS
    nb::set_leak_warnings(false);
#endif
    take_python_functions();
    define_error(m);
    define_extrapolation_warning(m);
    define_selection_counts(m);
    define_mps_profile(m);
    define_result(m);
    define_distance_table(m);
    define_coordinates(m);
    define_mask(m);
    define_reconstruction(m);
    define_bias_table(m);
    define_real_space_catalog(m);
    define_correction(m);
    nb::module_ io = define_io_module(m);
    define_io_column(io);
    define_io_table(io);
    define_io_functions(io);
}
