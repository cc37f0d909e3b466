// The interpreter's headers, in one place so every file sees them the same way.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
