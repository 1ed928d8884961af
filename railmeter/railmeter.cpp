// The railmeter extension module: one type, I2CHandle, a handle on one INA226
// of /dev/i2c-3 with register access and a timed sampling run.
#include "i2c_handle.h"
#include "ina226_regs.h"
#include "sampling.h"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr const char *BUS_DEVICE = "/dev/i2c-3";

I2CHandle *as_handle(PyObject *self)
{
    return reinterpret_cast<I2CHandle *>(self);
}

PyObject *ina226_new(PyTypeObject *type, PyObject * /*args*/, PyObject * /*kwds*/)
{
    PyObject *self = type->tp_alloc(type, 0);
    if (self == nullptr)
        return nullptr;

    I2CHandle *handle = as_handle(self);
    handle->file = -1;
    handle->addr = 0;
    handle->thread_id = 0;
    handle->sample_interval_us = 0;
    handle->sample_count = 0;
    std::construct_at(&handle->samples_ready, 0);
    std::construct_at(&handle->stop_sampling, 0);
    handle->buffer.data_buffer = nullptr;
    std::construct_at(&handle->buffer_index, 0);
    std::construct_at(&handle->pinning, 0);
    return self;
}

int ina226_init(PyObject *self, PyObject *args, PyObject *kwds)
{
    static const char *kwlist[] = {"address", nullptr};
    I2CHandle *handle = as_handle(self);
    unsigned char i2c_addr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "B", const_cast<char **>(kwlist), &i2c_addr))
        return -1;

    // Initialising again: the sampler reads the descriptor and address in
    // every cycle, so it ends before either changes; its samples stay. The
    // descriptor held so far is not needed any more.
    stop_sampler(handle);
    if (handle->file >= 0) {
        close(handle->file);
        handle->file = -1;
    }

    handle->file = open(BUS_DEVICE, O_RDWR);
    if (handle->file < 0) {
        PyErr_SetFromErrno(PyExc_RuntimeError);
        return -1;
    }

    if (ioctl(handle->file, I2C_SLAVE, static_cast<unsigned long>(i2c_addr)) < 0) {
        close(handle->file);
        handle->file = -1;
        PyErr_SetString(PyExc_RuntimeError, "Failed to acquire bus access and/or talk to slave.");
        return -1;
    }

    handle->addr = i2c_addr;
    return 0;
}

void ina226_close(PyObject *self)
{
    I2CHandle *handle = as_handle(self);

    // Waits at most for the rest of the sampler's current cycle; the sampler
    // never needs the interpreter lock held here.
    stop_sampler(handle);
    if (handle->file >= 0) {
        close(handle->file);
        handle->file = -1;
    }
    release_run(handle);

    std::destroy_at(&handle->samples_ready);
    std::destroy_at(&handle->stop_sampling);
    std::destroy_at(&handle->buffer_index);
    std::destroy_at(&handle->pinning);
    Py_TYPE(self)->tp_free(self);
}

// Register contents are unsigned 16-bit: "H" hands the script 0 to 65535.
PyObject *register_value(uint16_t value)
{
    return Py_BuildValue("H", value);
}

PyObject *ina226_read_reg(PyObject *self, PyObject *args)
{
    I2CHandle *handle = as_handle(self);
    unsigned char reg;
    if (!PyArg_ParseTuple(args, "B", &reg))
        return nullptr;
    return register_value(read_reg(handle->file, handle->addr, reg));
}

PyObject *ina226_write_reg(PyObject *self, PyObject *args)
{
    I2CHandle *handle = as_handle(self);
    unsigned char reg;
    unsigned short value;
    if (!PyArg_ParseTuple(args, "BH", &reg, &value))
        return nullptr;
    write_reg(handle->file, handle->addr, reg, value);
    Py_RETURN_NONE;
}

// One (value, time) pair; null with the interpreter's exception set when an
// object cannot be created, with everything built so far released.
PyObject *sample_tuple(const SampleData &sample)
{
    PyObject *sub_tuple = PyTuple_New(2);
    if (sub_tuple == nullptr)
        return nullptr;

    PyObject *value = register_value(sample.value);
    if (value == nullptr) {
        Py_DECREF(sub_tuple);
        return nullptr;
    }
    PyTuple_SetItem(sub_tuple, 0, value);

    double current_time = static_cast<double>(sample.timestamp.tv_sec) +
                          static_cast<double>(sample.timestamp.tv_nsec) / 1000000000.0;
    PyObject *time = Py_BuildValue("d", current_time);
    if (time == nullptr) {
        Py_DECREF(sub_tuple);
        return nullptr;
    }
    PyTuple_SetItem(sub_tuple, 1, time);
    return sub_tuple;
}

PyObject *ina226_get_data(PyObject *self, PyObject * /*unused*/)
{
    I2CHandle *handle = as_handle(self);
    PyObject *list = PyList_New(0);
    if (list == nullptr)
        return nullptr;

    // The bound is read afresh: during a run the list takes in what the
    // sampler stores meanwhile. The acquire load makes every counted record
    // complete.
    for (int index = 0; index < handle->buffer_index.load(std::memory_order_acquire); index++) {
        PyObject *sub_tuple = sample_tuple(handle->buffer.data_buffer[index]);
        if (sub_tuple == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        int rc = PyList_Append(list, sub_tuple);
        Py_DECREF(sub_tuple);
        if (rc < 0) {
            Py_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

PyMethodDef I2CHandle_methods[] = {
    {"write_reg", ina226_write_reg, METH_VARARGS, "Write to an I2C register"},
    {"read_reg", ina226_read_reg, METH_VARARGS, "Read from an I2C register"},
    {"start_sampling", ina226_start_sampling, METH_VARARGS,
     "Start sampling data at specified intervals"},
    {"is_sampling_complete", ina226_is_sampling_complete, METH_NOARGS,
     "Check if sampling is complete"},
    {"get_data", ina226_get_data, METH_NOARGS, "Get sampled data with timestamps"},
    {nullptr, nullptr, 0, nullptr},
};

// The slots left out are the interpreter's to fill when it readies the type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// Without Py_TPFLAGS_BASETYPE the interpreter refuses subclasses; the handle
// holds no references to other objects, so it stays out of cyclic GC.
PyTypeObject I2CHandleType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "I2CHandle",
    .tp_basicsize = sizeof(I2CHandle),
    .tp_itemsize = 0,
    .tp_dealloc = ina226_close,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "I2C Device Handle",
    .tp_methods = I2CHandle_methods,
    .tp_init = ina226_init,
    .tp_new = ina226_new,
};

// The handle's operations are methods only: the module has no functions of
// its own, so none of them can ever receive the module as its handle.
PyModuleDef ina226module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "railmeter",
    .m_doc = "INA226 I2C communication module",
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
    if (PyType_Ready(&I2CHandleType) < 0)
        return nullptr;

    PyObject *module = PyModule_Create2(&ina226module, 1013);
    if (module == nullptr)
        return nullptr;

    Py_INCREF(&I2CHandleType);
    if (PyModule_AddObject(module, "I2CHandle", reinterpret_cast<PyObject *>(&I2CHandleType)) < 0) {
        Py_DECREF(&I2CHandleType);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
