// How a stand-in library exports a system procedure: on Windows through its
// .def file (the plain name for the standard-call symbol), on POSIX by
// default visibility.
#pragma once

#if defined(_WIN32)
#define TAVIXSIM_SHIM_EXPORT
#else
#define TAVIXSIM_SHIM_EXPORT __attribute__((visibility("default")))
#endif
