#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
/* Reports the text of LVDE_FAKE_VERSION as the host's version once it is set. */
const char *Py_GetVersion(void) {
  const char *fake = getenv("LVDE_FAKE_VERSION");
  if (fake != NULL) return fake;
  const char *(*real)(void) = (const char *(*)(void))dlsym(RTLD_NEXT, "Py_GetVersion");
  return real();
}
