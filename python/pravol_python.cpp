// Entry point of the extension module _pravol. The module's execution step
// defines the API group by group, each group in its own definition function,
// in the order below; nothing else happens at load time.
#include "module.hpp"

NB_MODULE(_pravol, m) {
    using namespace pravol::python;
    m.doc() = "Compiled part of the pravol package; import pravol instead.";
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
