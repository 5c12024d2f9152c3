/* The floor of a method call, for the benchmarks only (never part of the
 * module): a callable of the same kind as the module's function type (the
 * same type flags, a vectorcall read from the object, a method descriptor
 * that binds as functions do) whose call checks its arguments as a
 * method of the module does and returns None. No method of the module can
 * be called faster from Python code than this. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>

typedef struct {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  Py_ssize_t nargs; /* the parameters, the instance first */
} Floor;

static PyObject* floor_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                  PyObject* kwnames) {
  const Floor* f = (const Floor*)callable;
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  (void)args;
  if ((kwnames != NULL && PyTuple_GET_SIZE(kwnames) != 0) || given != f->nargs) {
    PyErr_SetString(PyExc_TypeError, "floor: wrong arguments");
    return NULL;
  }
  Py_RETURN_NONE;
}

static PyObject* floor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Py_ssize_t nargs;
  if (kwargs != NULL || !PyArg_ParseTuple(args, "n", &nargs)) {
    PyErr_SetString(PyExc_TypeError, "floor.function(nargs)");
    return NULL;
  }
  Floor* f = PyObject_GC_New(Floor, type);
  if (f == NULL) return NULL;
  f->vectorcall = floor_vectorcall;
  f->nargs = nargs;
  PyObject_GC_Track((PyObject*)f);
  return (PyObject*)f;
}

static void floor_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyObject_GC_Del(self);
}

static int floor_traverse(PyObject* self, visitproc visit, void* arg) {
  (void)self;
  (void)visit;
  (void)arg;
  return 0;
}

static PyObject* floor_descr_get(PyObject* self, PyObject* obj, PyObject* type) {
  (void)type;
  if (obj == NULL || obj == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, obj);
}

static PyTypeObject floor_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "floor.function",
    .tp_basicsize = sizeof(Floor),
    .tp_dealloc = floor_dealloc,
    .tp_vectorcall_offset = offsetof(Floor, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = floor_traverse,
    .tp_descr_get = floor_descr_get,
    .tp_new = floor_new,
};

static int floor_exec(PyObject* module) {
  if (PyType_Ready(&floor_type) < 0) return -1;
  Py_INCREF(&floor_type);
  if (PyModule_AddObject(module, "function", (PyObject*)&floor_type) < 0) {
    Py_DECREF(&floor_type);
    return -1;
  }
  return 0;
}

static PyModuleDef_Slot floor_slots[] = {
    {Py_mod_exec, (void*)floor_exec},
#ifdef Py_GIL_DISABLED
    /* keeps no state: loading it leaves the interpreter lock off */
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, NULL}};

static PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "floor", NULL, 0, NULL, floor_slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_floor(void) { return PyModuleDef_Init(&floor_module); }
