/*
 * Describes a result class that adds no members of its own and whose constructor refuses every
 * call.
 */
#include "classes.hpp"

namespace quorvale::py {

PyType_Spec* network_info_result_type_spec() {
    static PyType_Slot slots[] = {
        {Py_tp_new, slot_function(&refuse_construction)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._quorvale.NetworkInfoResult", 0, 0, kClassFlags, slots};
    return &spec;
}

}  // namespace quorvale::py
