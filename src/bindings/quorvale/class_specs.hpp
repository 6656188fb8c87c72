// The PyType_Spec of each class of the _quorvale module, defined beside its class.
#pragma once

#include <Python.h>

namespace quorvale::py {

PyType_Spec* field_def_type_spec();
PyType_Spec* table_schema_type_spec();
PyType_Spec* network_schema_result_type_spec();
PyType_Spec* network_info_result_type_spec();
PyType_Spec* core_snapshot_type_spec();
PyType_Spec* network_core_type_spec();

}  // namespace quorvale::py
