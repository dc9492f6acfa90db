#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace vemo {
void register_hashing(nb::module_& m);
void register_quality(nb::module_& m);
void register_measures(nb::module_& m);
void register_recommender(nb::module_& m);
void register_text(nb::module_& m);
void register_guess(nb::module_& m);
void register_concept_drift(nb::module_& m);
void register_relations(nb::module_& m);
void register_trees(nb::module_& m);
void register_tracer(nb::module_& m);
void register_issue_trees(nb::module_& m);
void register_trace_function(nb::module_& m);
void register_rules(nb::module_& m);
void register_rules_correlation(nb::module_& m);
void register_builtin_tests(nb::module_& m);
void register_trees_bias(nb::module_& m);
void register_trees_eda(nb::module_& m);
void register_bias_pipelines(nb::module_& m);
void register_file_walk(nb::module_& m);
void register_tree_orders(nb::module_& m);
}

NB_MODULE(_native, m) {
    m.doc() = "C++ kernels of vemo_ostrel";
    vemo::register_hashing(m);
    vemo::register_quality(m);
    vemo::register_measures(m);
    vemo::register_recommender(m);
    vemo::register_text(m);
    vemo::register_guess(m);
    vemo::register_concept_drift(m);
    vemo::register_relations(m);
    vemo::register_trees(m);
    vemo::register_tracer(m);
    vemo::register_issue_trees(m);
    vemo::register_trace_function(m);
    vemo::register_rules(m);
    vemo::register_rules_correlation(m);
    vemo::register_builtin_tests(m);
    vemo::register_trees_bias(m);
    vemo::register_trees_eda(m);
    vemo::register_bias_pipelines(m);
    vemo::register_file_walk(m);
    vemo::register_tree_orders(m);
}
