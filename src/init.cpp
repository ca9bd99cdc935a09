#include <R.h>
#include <R_ext/Rdynload.h>

#include "vorn.h"

// The fit is registered under the package's own name. No argument types
// are declared, so R passes the twelve vectors through unchecked.
static const R_CMethodDef c_methods[] = {
    {"VORN", (DL_FUNC)&Coordinate_MCP, 12, nullptr},
    {nullptr, nullptr, 0, nullptr}};

// Dynamic symbol lookup stays on, so the exported kernels remain reachable
// by name.
void R_init_VORN(DllInfo *dll) {
  R_registerRoutines(dll, c_methods, nullptr, nullptr, nullptr);
}
