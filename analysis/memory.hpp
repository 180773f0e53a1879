#pragma once
// The memory a run may still take, and the check before a large creation: a run that cannot fit
// stops with what it would need, before the machine ends it without a word part of the way.
#include <cstdint>
#include <string>

namespace zek {

// Bytes of memory available to this process, as the system reports them; -1 when unknown.
std::int64_t available_memory();

// From here on, memory a released array held goes back to the system at once. The C library
// otherwise raises its thresholds as large blocks are freed and keeps later, smaller ones (tens of
// megabytes in a run of millions of records) for reuse, where the peak a run reaches would count
// them again.
void return_released_memory();

// Whole megabytes, rounded up, with their unit: "12 MB".
std::string megabytes(std::int64_t bytes);

// Stops the run when `bytes` exceed the memory available: "<what> needs N MB, more than the M MB
// of memory available". Sizes below a few megabytes are not checked (the system is not asked).
void require_memory(std::int64_t bytes, const std::string& what);

}  // namespace zek
