// The railmeter extension module: one type, I2CHandle, a handle on one INA226
// of /dev/i2c-3 with register access and a timed sampling run. Everything
// that touches the interpreter is here; the register transfers and the
// sampler are plain C++ and run without the interpreter lock where they may
// block.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "i2c_handle.h"
#include "ina226_regs.h"
#include "sampling.h"

namespace {

constexpr const char *BUS_DEVICE = "/dev/i2c-3";
constexpr const char *SLAVE_FAILED = "Failed to acquire bus access and/or talk to slave.";

struct I2CHandle {
    PyObject_HEAD
    I2CBus bus;
    Sampler sampler;
    // Held by whoever stops, starts or releases the run, or changes the bus
    // under it (start, initialisation, release), and by get_data while it
    // copies records out of the buffer. Taken without the interpreter lock,
    // so that a thread waiting for it, or holding it while the sampler is
    // joined, lets the others run.
    pthread_mutex_t run_lock;
    // Counts the runs released (run_lock), as every start releases the run
    // before it: a get_data that finds it changed between two of its copies
    // stops there, with the records of its own run.
    unsigned runs_released;
};

I2CHandle *as_handle(PyObject *self)
{
    return reinterpret_cast<I2CHandle *>(self);
}

void lock_run(I2CHandle *handle)
{
    if (pthread_mutex_trylock(&handle->run_lock) == 0)
        return;
    Py_BEGIN_ALLOW_THREADS
    pthread_mutex_lock(&handle->run_lock);
    Py_END_ALLOW_THREADS
}

void unlock_run(I2CHandle *handle)
{
    pthread_mutex_unlock(&handle->run_lock);
}

// The join waits for at most the rest of one sampling cycle; the sampler
// never needs the interpreter lock.
void stop_sampler(I2CHandle *handle)
{
    Py_BEGIN_ALLOW_THREADS
    sampler_stop(&handle->sampler);
    Py_END_ALLOW_THREADS
}

// With run_lock held, or from the handle's dealloc, where no other thread
// can reach it.
void release_run(I2CHandle *handle)
{
    Py_BEGIN_ALLOW_THREADS
    sampler_release(&handle->sampler);
    Py_END_ALLOW_THREADS
    handle->runs_released++;
}

// An int argument that must lie within [lo, hi]; anything else is refused
// with ValueError before it can reach the bus (a non-integer is the
// parser's TypeError, as before).
struct Bounded {
    const char *what;
    long lo;
    long hi;
    const char *range; // how the message writes [lo, hi]
    long value;
};

int bounded_int(PyObject *obj, void *out)
{
    auto *b = static_cast<Bounded *>(out);
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(obj, &overflow);
    if (v == -1 && PyErr_Occurred())
        return 0;
    if (overflow != 0 || v < b->lo || v > b->hi) {
        PyErr_Format(PyExc_ValueError, "%s %R is outside %s", b->what, obj, b->range);
        return 0;
    }
    b->value = v;
    return 1;
}

Bounded address_arg() { return {"address", 0, 0x7f, "0x00 to 0x7f", 0}; }
Bounded register_arg() { return {"register", 0, 0xff, "0 to 255", 0}; }
Bounded value_arg() { return {"value", 0, 0xffff, "0 to 65535", 0}; }
Bounded interval_arg() { return {"sample_interval_us", INT_MIN, INT_MAX, "the range of int", 0}; }
Bounded count_arg() { return {"sample_count", 0, INT_MAX, "0 to 2147483647", 0}; }

PyObject *ina226_new(PyTypeObject *type, PyObject * /*args*/, PyObject * /*kwds*/)
{
    PyObject *self = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc))(type, 0);
    if (self == nullptr)
        return nullptr;

    I2CHandle *handle = as_handle(self);
    handle->bus.file = -1;
    handle->bus.addr = 0;
    sampler_init(&handle->sampler, &handle->bus);
    pthread_mutex_init(&handle->run_lock, nullptr);
    handle->runs_released = 0;
    return self;
}

// RuntimeError with the fixed text, caused by the OSError of the failed
// selection: str() keeps the text, the traceback tells why (EBUSY: a kernel
// driver holds the address).
void raise_slave_failed(int err)
{
    PyObject *cause = PyObject_CallFunction(PyExc_OSError, "is", err, strerror(err));
    PyObject *exc = PyObject_CallFunction(PyExc_RuntimeError, "s", SLAVE_FAILED);
    if (exc == nullptr) {
        Py_XDECREF(cause);
        return;
    }
    if (cause != nullptr)
        PyException_SetCause(exc, cause);
    PyErr_SetObject(PyExc_RuntimeError, exc);
    Py_DECREF(exc);
}

// Opens the bus device and selects the address on the new descriptor, with
// the interpreter lock released: either may block (on the simulated board
// both go to a daemon). A call that a signal interrupts is made again unless
// the signal's handler raises. The descriptor, or -1 with the exception set.
int open_bus(uint8_t i2c_addr)
{
    int fd;
    do {
        Py_BEGIN_ALLOW_THREADS
        fd = open(BUS_DEVICE, O_RDWR);
        Py_END_ALLOW_THREADS
    } while (fd < 0 && errno == EINTR && PyErr_CheckSignals() == 0);
    if (fd < 0) {
        if (!PyErr_Occurred())
            PyErr_SetFromErrno(PyExc_RuntimeError);
        return -1;
    }
    int rc;
    do {
        Py_BEGIN_ALLOW_THREADS
        rc = ioctl(fd, I2C_SLAVE, static_cast<unsigned long>(i2c_addr));
        Py_END_ALLOW_THREADS
    } while (rc < 0 && errno == EINTR && PyErr_CheckSignals() == 0);
    if (rc < 0) {
        int err = errno;
        close(fd);
        if (!PyErr_Occurred())
            raise_slave_failed(err);
        return -1;
    }
    return fd;
}

int ina226_init(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"address", nullptr};
    I2CHandle *handle = as_handle(self);
    Bounded address = address_arg();
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&", const_cast<char **>(kwlist),
                                     bounded_int, &address))
        return -1;
    auto i2c_addr = static_cast<uint8_t>(address.value);

    int fd = open_bus(i2c_addr);

    // Initialising again: the sampler reads the descriptor and address in
    // every cycle, so it ends before either changes; its samples stay. The
    // descriptor held so far is not needed any more, and a failed
    // initialisation leaves the handle without one.
    lock_run(handle);
    stop_sampler(handle);
    if (handle->bus.file >= 0)
        close(handle->bus.file);
    handle->bus.file = fd;
    if (fd >= 0)
        handle->bus.addr = i2c_addr;
    unlock_run(handle);
    return fd >= 0 ? 0 : -1;
}

void ina226_close(PyObject *self)
{
    I2CHandle *handle = as_handle(self);

    stop_sampler(handle);
    if (handle->bus.file >= 0) {
        close(handle->bus.file);
        handle->bus.file = -1;
    }
    release_run(handle);
    sampler_destroy(&handle->sampler);
    pthread_mutex_destroy(&handle->run_lock);
    // An object of a heap type holds a reference to its type.
    PyTypeObject *type = Py_TYPE(self);
    reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
    Py_DECREF(type);
}

// Register contents are unsigned 16-bit: "H" hands the script 0 to 65535.
PyObject *register_value(uint16_t value)
{
    return Py_BuildValue("H", value);
}

PyObject *ina226_read_reg(PyObject *self, PyObject *args)
{
    I2CHandle *handle = as_handle(self);
    Bounded reg = register_arg();
    if (!PyArg_ParseTuple(args, "O&:read_reg", bounded_int, &reg))
        return nullptr;
    I2CBus bus = handle->bus;
    int value;
    Py_BEGIN_ALLOW_THREADS
    value = read_reg(bus.file, bus.addr, static_cast<uint8_t>(reg.value));
    Py_END_ALLOW_THREADS
    if (value < 0)
        return PyErr_SetFromErrno(PyExc_OSError);
    return register_value(static_cast<uint16_t>(value));
}

PyObject *ina226_write_reg(PyObject *self, PyObject *args)
{
    I2CHandle *handle = as_handle(self);
    Bounded reg = register_arg();
    Bounded value = value_arg();
    if (!PyArg_ParseTuple(args, "O&O&:write_reg", bounded_int, &reg, bounded_int, &value))
        return nullptr;
    I2CBus bus = handle->bus;
    int rc;
    Py_BEGIN_ALLOW_THREADS
    rc = write_reg(bus.file, bus.addr, static_cast<uint8_t>(reg.value),
                   static_cast<uint16_t>(value.value));
    Py_END_ALLOW_THREADS
    if (rc < 0)
        return PyErr_SetFromErrno(PyExc_OSError);
    Py_RETURN_NONE;
}

// What a start tells the script: None, or the exception of its failure.
PyObject *start_result(SamplerStart started, int error)
{
    switch (started) {
    case SamplerStart::started:
        Py_RETURN_NONE;
    case SamplerStart::no_memory:
        PyErr_SetString(PyExc_RuntimeError, "Failed to allocate memory for data buffer.");
        return nullptr;
    case SamplerStart::no_thread:
        PyErr_SetString(PyExc_RuntimeError, "Failed to create thread.");
        return nullptr;
    case SamplerStart::not_pinned:
        errno = error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    return nullptr;
}

PyObject *ina226_start_sampling(PyObject *self, PyObject *args)
{
    I2CHandle *handle = as_handle(self);
    Bounded interval = interval_arg();
    Bounded count = count_arg();
    if (!PyArg_ParseTuple(args, "O&O&:start_sampling", bounded_int, &interval, bounded_int,
                          &count))
        return nullptr;

    // A handle has room for one sampler and one buffer: an earlier run ends
    // here, before anything of the new one is set up.
    lock_run(handle);
    release_run(handle);
    int error = 0;
    SamplerStart started = sampler_start(&handle->sampler, static_cast<int>(interval.value),
                                         static_cast<int>(count.value), &error);
    unlock_run(handle);
    return start_result(started, error);
}

PyObject *ina226_start_capture(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"sample_count", "bus_voltage", nullptr};
    I2CHandle *handle = as_handle(self);
    Bounded count = count_arg();
    int bus_voltage = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|p:start_capture",
                                     const_cast<char **>(kwlist), bounded_int, &count,
                                     &bus_voltage))
        return nullptr;

    lock_run(handle);
    release_run(handle);
    int error = 0;
    SamplerStart started = sampler_start_capture(&handle->sampler, static_cast<int>(count.value),
                                                 bus_voltage != 0, &error);
    unlock_run(handle);
    return start_result(started, error);
}

PyObject *ina226_is_sampling_complete(PyObject *self, PyObject * /*unused*/)
{
    return PyBool_FromLong(sampler_complete(&as_handle(self)->sampler));
}

PyObject *ina226_failed_reads(PyObject *self, PyObject * /*unused*/)
{
    return PyLong_FromLong(sampler_failed_reads(&as_handle(self)->sampler));
}

// One (value, time) pair, value None for a failed read; null with the
// interpreter's exception set when an object cannot be created, with
// everything built so far released.
PyObject *sample_tuple(SampleData sample)
{
    PyObject *value;
    if (sample.valid) {
        value = register_value(sample.value);
        if (value == nullptr)
            return nullptr;
    } else {
        value = Py_None;
        Py_INCREF(value);
    }
    double current_time = static_cast<double>(sample.timestamp.tv_sec) +
                          static_cast<double>(sample.timestamp.tv_nsec) / 1000000000.0;
    PyObject *time = PyFloat_FromDouble(current_time);
    if (time == nullptr) {
        Py_DECREF(value);
        return nullptr;
    }
    PyObject *sub_tuple = PyTuple_New(2);
    if (sub_tuple == nullptr) {
        Py_DECREF(value);
        Py_DECREF(time);
        return nullptr;
    }
    // Cannot fail: a new tuple, indexes in range.
    PyTuple_SetItem(sub_tuple, 0, value);
    PyTuple_SetItem(sub_tuple, 1, time);
    return sub_tuple;
}

// Records are copied out of the buffer this many at a time.
constexpr int COPY_CHUNK = 256;

// Copies up to COPY_CHUNK records from position first on into chunk, under
// the run lock: a start in another thread may free the buffer, and it takes
// that lock first. The first copy (first 0) notes the run in *run; the
// number copied is 0 at the end of what is stored, and once another run has
// started since.
int copy_records(I2CHandle *handle, int first, unsigned *run, SampleData *chunk)
{
    lock_run(handle);
    if (first == 0)
        *run = handle->runs_released;
    int n = 0;
    if (handle->runs_released == *run) {
        n = sampler_count(&handle->sampler) - first;
        if (n > COPY_CHUNK)
            n = COPY_CHUNK;
        for (int i = 0; i < n; i++)
            chunk[i] = sampler_sample_at(&handle->sampler, first + i);
    }
    unlock_run(handle);
    return n < 0 ? 0 : n;
}

// A list of one object per record of the latest run, each made by make
// (null with the interpreter's exception set when it cannot make one).
// Making the objects may run arbitrary code (a finalizer) that lets another
// thread start a run, so no object is made while a record is read. The bound
// is read afresh for each copy: during a run the list takes in what the
// sampler stores meanwhile, up to a new start.
PyObject *records_list(I2CHandle *handle, PyObject *(*make)(SampleData))
{
    PyObject *list = PyList_New(0);
    if (list == nullptr)
        return nullptr;

    SampleData chunk[COPY_CHUNK];
    unsigned run = 0;
    int done = 0;
    for (;;) {
        int n = copy_records(handle, done, &run, chunk);
        if (n == 0)
            break;
        for (int i = 0; i < n; i++) {
            PyObject *item = make(chunk[i]);
            if (item == nullptr) {
                Py_DECREF(list);
                return nullptr;
            }
            int rc = PyList_Append(list, item);
            Py_DECREF(item);
            if (rc < 0) {
                Py_DECREF(list);
                return nullptr;
            }
        }
        done += n;
    }
    return list;
}

PyObject *ina226_get_data(PyObject *self, PyObject * /*unused*/)
{
    return records_list(as_handle(self), sample_tuple);
}

// A record's bus voltage, None for a sample without one.
PyObject *bus_value(SampleData sample)
{
    if (sample.bus_valid)
        return register_value(sample.bus);
    Py_INCREF(Py_None);
    return Py_None;
}

// The bus voltages of a capture that read them, in the order of get_data.
PyObject *ina226_get_bus_data(PyObject *self, PyObject * /*unused*/)
{
    I2CHandle *handle = as_handle(self);
    lock_run(handle);
    bool with_bus = handle->sampler.with_bus;
    unlock_run(handle);
    if (!with_bus)
        return PyList_New(0);
    return records_list(handle, bus_value);
}

PyDoc_STRVAR(write_reg_doc,
"write_reg($self, reg, value, /)\n--\n\n"
"Write to an I2C register\n\n"
"Writes value (0 to 65535) into register reg (0 to 255), most significant\n"
"byte first. Raises ValueError for a register or value out of range, before\n"
"anything reaches the bus, and OSError with the error number when the\n"
"transfer fails (after the message \"Failed to write to the i2c bus\" on\n"
"standard error).");

PyDoc_STRVAR(read_reg_doc,
"read_reg($self, reg, /)\n--\n\n"
"Read from an I2C register\n\n"
"The content of register reg (0 to 255), an int from 0 to 65535. Raises\n"
"ValueError for a register out of range, and OSError with the error number\n"
"when the transfer fails (after the message \"Failed to read from the i2c\n"
"bus\" on standard error).");

PyDoc_STRVAR(start_sampling_doc,
"start_sampling($self, sample_interval_us, sample_count, /)\n--\n\n"
"Start sampling data at specified intervals\n\n"
"Reads register 1 every sample_interval_us microseconds (0 or less: back\n"
"to back) until sample_count samples are stored; an earlier run of this\n"
"handle ends first. Raises ValueError for a count below 0 or a number that\n"
"does not fit an int, RuntimeError \"Failed to allocate memory for data\n"
"buffer.\" or \"Failed to create thread.\", and OSError when the sampler\n"
"cannot be pinned to CPU 3 (a machine with fewer CPUs): the run then goes\n"
"on unpinned.");

PyDoc_STRVAR(start_capture_doc,
"start_capture($self, sample_count, bus_voltage=False)\n--\n\n"
"Start capturing every conversion once\n\n"
"Polls the conversion-ready flag (CVRF of register 6) together with\n"
"register 1, and register 2 with bus_voltage, in one combined transfer, and\n"
"stores the results whenever the flag is set, until sample_count are\n"
"stored: each conversion the chip completes after the start at most once,\n"
"stamped just before the transfer that read it, at the chip's own rate.\n"
"get_data then gives (value, time) and get_bus_data the bus voltages; a\n"
"failed read is None and counts in failed_reads (a failed poll is a sample\n"
"of None: a conversion may be missing there). The conversion cycle\n"
"is taken from register 0 when the capture starts: configure the chip\n"
"first, and read no register 6 meanwhile (that clears the flag). In\n"
"triggered modes each conversion comes when register 0 is written. The\n"
"thread is the sampler's, pinned to CPU 3; an earlier run of this handle\n"
"ends first. Raises as start_sampling does.");

PyDoc_STRVAR(is_sampling_complete_doc,
"is_sampling_complete($self, /)\n--\n\n"
"Check if sampling is complete\n\n"
"True once the latest run has ended, False while it runs and before any.");

PyDoc_STRVAR(get_data_doc,
"get_data($self, /)\n--\n\n"
"Get sampled data with timestamps\n\n"
"A list of (raw register value 0 to 65535, CLOCK_REALTIME seconds) per\n"
"stored sample, in order; the value is None for a read that failed, its\n"
"time stamp kept. During a run, the samples stored so far.");

PyDoc_STRVAR(get_bus_data_doc,
"get_bus_data($self, /)\n--\n\n"
"Get the bus voltages of a capture\n\n"
"A list of raw bus-voltage register values (0 to 65535), one per sample of\n"
"get_data and in its order, after a capture with bus_voltage (None where\n"
"the sample has none); empty after any other run. During a run, those\n"
"stored so far.");

PyDoc_STRVAR(failed_reads_doc,
"failed_reads($self, /)\n--\n\n"
"Count the failed reads of the latest run\n\n"
"The number of samples of the latest run whose register read failed (None\n"
"in get_data); 0 before any run.");

PyMethodDef I2CHandle_methods[] = {
    {"write_reg", ina226_write_reg, METH_VARARGS, write_reg_doc},
    {"read_reg", ina226_read_reg, METH_VARARGS, read_reg_doc},
    {"start_sampling", ina226_start_sampling, METH_VARARGS, start_sampling_doc},
    {"start_capture", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ina226_start_capture)),
     METH_VARARGS | METH_KEYWORDS, start_capture_doc},
    {"is_sampling_complete", ina226_is_sampling_complete, METH_NOARGS,
     is_sampling_complete_doc},
    {"get_data", ina226_get_data, METH_NOARGS, get_data_doc},
    {"get_bus_data", ina226_get_bus_data, METH_NOARGS, get_bus_data_doc},
    {"failed_reads", ina226_failed_reads, METH_NOARGS, failed_reads_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyDoc_STRVAR(handle_doc,
"I2CHandle(address)\n--\n\n"
"I2C Device Handle\n\n"
"Opens /dev/i2c-3 and selects the 7-bit slave address (0x00 to 0x7f;\n"
"ValueError otherwise). Raises RuntimeError with the error number when the\n"
"bus device cannot be opened, and RuntimeError \"Failed to acquire bus\n"
"access and/or talk to slave.\" when the address cannot be selected, caused\n"
"by the OSError of the selection (EBUSY: a kernel driver holds the\n"
"address). The handle is closed when the last reference goes; dropping it\n"
"during a run stops and joins the sampler.");

PyDoc_STRVAR(module_doc,
"INA226 I2C communication module\n\n"
"One I2CHandle per INA226 on /dev/i2c-3: 16-bit register reads and writes,\n"
"and timed sampling runs of the shunt-voltage register (register 1), or\n"
"captures of every conversion, in a background thread pinned to CPU 3.");

// Py_TPFLAGS_IMMUTABLETYPE of 3.10 and later, which the 3.9 stable ABI does
// not name; 3.9 has no use for the bit and leaves such a type mutable.
constexpr unsigned long IMMUTABLE_TYPE_FLAG = 1UL << 8;

// The type is made at import from these slots and the PyType_Spec below:
// the stable ABI has no static type objects.
// A name without a module part would leave the type without __module__ (and
// warn); "builtins." gives the name, module and representations the type has
// always shown: I2CHandle, of no module of its own. Without
// Py_TPFLAGS_BASETYPE the interpreter refuses subclasses; the handle holds no
// references to other objects, so it stays out of cyclic GC.
PyType_Slot I2CHandle_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(ina226_close)},
    {Py_tp_doc, const_cast<char *>(handle_doc)},
    {Py_tp_methods, I2CHandle_methods},
    {Py_tp_init, reinterpret_cast<void *>(ina226_init)},
    {Py_tp_new, reinterpret_cast<void *>(ina226_new)},
    {0, nullptr},
};

PyType_Spec I2CHandle_spec = {
    "builtins.I2CHandle",                     // name
    static_cast<int>(sizeof(I2CHandle)),      // basicsize
    0,                                        // itemsize
    Py_TPFLAGS_DEFAULT | IMMUTABLE_TYPE_FLAG, // flags
    I2CHandle_slots,                          // slots
};

// The slots left out are the interpreter's to fill.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The handle's operations are methods only: the module has no functions of
// its own, so none of them can ever receive the module as its handle.
PyModuleDef ina226module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "railmeter",
    .m_doc = module_doc,
    .m_size = -1,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

#pragma GCC diagnostic pop

} // namespace

PyMODINIT_FUNC PyInit_railmeter(void)
{
    PyObject *module = PyModule_Create2(&ina226module, 1013);
    if (module == nullptr)
        return nullptr;

    // The type's name has no module part, so help() would take it for a
    // builtin and leave it out of the module's page; __all__ names it.
    PyObject *all = Py_BuildValue("[s]", "I2CHandle");
    if (all == nullptr || PyModule_AddObject(module, "__all__", all) < 0) {
        Py_XDECREF(all);
        Py_DECREF(module);
        return nullptr;
    }
    if (PyModule_AddStringConstant(module, "__version__", MODULE_VERSION) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    // The module keeps the type's one reference.
    PyObject *I2CHandleType = PyType_FromSpec(&I2CHandle_spec);
    if (I2CHandleType == nullptr || PyModule_AddObject(module, "I2CHandle", I2CHandleType) < 0) {
        Py_XDECREF(I2CHandleType);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
