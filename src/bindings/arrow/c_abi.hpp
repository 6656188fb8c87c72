// The Arrow C data interface and C stream interface: a published, stable ABI through which Arrow
// libraries (pyarrow, polars, DuckDB, ...) hand columns to each other without copying them.
// Declared here as the Arrow project documents them; these three structures and the flag values
// are the whole of it.  The guard names are the ones the Arrow project publishes, so that another
// header declaring the same structures may be included beside this one.
//
// Rules both sides follow (the ones the columnar module relies on):
// - Whoever fills a structure sets `release`; whoever receives it calls `release` exactly once
//   when done, which frees what the producer allocated and sets `release` to null.  A structure
//   whose `release` is null has been released or moved away.
// - A consumer may move a child out of its parent (copy the structure, set the original's
//   `release` to null) and release it apart, so each child must be releasable on its own.
// - Release callbacks may run on any thread, with or without the Python interpreter lock.
// - The Python PyCapsule interface wraps them in capsules named "arrow_schema",
//   "arrow_array" and "arrow_array_stream" (`__arrow_c_schema__`, `__arrow_c_array__`,
//   `__arrow_c_stream__`); the capsule's destructor releases a structure no one has taken.
#pragma once

#include <cstdint>

extern "C" {

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    // Type and name.  Formats used here: "i" int32, "l" int64, "g" float64, "u" string,
    // "U" large_string, "vu" string_view, "+s" struct.
    const char* format;
    const char* name;
    // Key-value pairs: int32 count, then per pair int32 key length, key bytes, int32 value
    // length, value bytes, all in native byte order.  Null for none.
    const char* metadata;
    std::int64_t flags;
    std::int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    std::int64_t length;
    std::int64_t null_count;
    std::int64_t offset;
    std::int64_t n_buffers;
    std::int64_t n_children;
    // The validity bitmap first (null when there are no nulls), then the type's own buffers.
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
    // Each returns 0 or an errno-compatible error code.  get_next sets out->release to null at
    // the end of the stream.
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};

#endif  // ARROW_C_STREAM_INTERFACE

}  // extern "C"
