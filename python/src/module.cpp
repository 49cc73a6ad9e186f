// ksf2tiff._core: the converter's Recording and its run, for the Python
// package around it (python/ksf2tiff/__init__.py), which gives them numpy's,
// dask's and xarray's shapes.
#include "app/ExitCode.h"
#include "app/Helper.h"
#include "app/LibraryBinding.h"
#include "app/Recording.h"
#include "common/ConsoleLogger.h"
#include "common/Log.h"
#include "runtime/ColorRuntimeLoader.h"
#include "runtime/OrvixRuntimeLoader.h"
#include "tiff/TiffDiagnostics.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace py = pybind11;
using namespace vela;

namespace {

// The lines the binding of the libraries logged, for an import that fails.
std::string BindLibraries()
{
    // Declared outside the block because both are read after the Held object below is gone.
    std::vector<Log::Entry> lines;
    bool bound = false;
    {
        Log::Held held(lines);
        InstallTiffDiagnostics();
        OrvixRuntimeLoader* orvix = OrvixRuntimeLoader::GetInstance();
        // The driver decides the outcome. The colour helper is tried only once the driver is
        // bound, and its result is not looked at, so an import goes through without it.
        bound = orvix && BindDriver(*orvix);
        if (bound) {
            if (ColorRuntimeLoader* color = ColorRuntimeLoader::GetInstance())
                BindColorHelper(*color);
        }
    }
    // An empty string means bound; the module's initialisation tests for exactly that.
    if (bound)
        return {};
    std::string said;
    // Only error lines are kept, joined by "; ", so errors "a" and "b" come out as "a; b".
    for (const Log::Entry& line : lines)
        if (line.level == Log::Level::Error)
            said += (said.empty() ? "" : "; ") + line.message;
    // A failure must never return an empty string, which would read as success, so a fixed message
    // stands in when no error was logged.
    return said.empty() ? "Failure loading mandatory ORVIX library!!!" : said;
}

// Picks the unsigned type by sample width: 1 byte gives uint8, 2 give uint16, any other width
// uint32. The pages are written into the array as raw bytes, so this type and Shape together fix
// how large that buffer is.
py::dtype SampleType(const Recording& r)
{
    switch (r.BytesPerSample()) {
    case 1: return py::dtype::of<uint8_t>();
    case 2: return py::dtype::of<uint16_t>();
    default: return py::dtype::of<uint32_t>();
    }
}

// Axes run from slowest to fastest: frames, height, width, samples. Ten frames of 480 rows by 640
// columns with 3 samples give (10, 480, 640, 3); with one sample the last axis is dropped. The
// test on frames is for presence, not value, so a count of 0 still gives a leading axis of length
// 0.
std::vector<py::ssize_t> Shape(const Recording& r, std::optional<uint32_t> frames)
{
    std::vector<py::ssize_t> shape;
    if (frames)
        shape.push_back(py::ssize_t(*frames));
    shape.push_back(py::ssize_t(r.Height()));
    shape.push_back(py::ssize_t(r.Width()));
    if (r.SamplesPerPixel() > 1)
        shape.push_back(py::ssize_t(r.SamplesPerPixel()));
    return shape;
}

// A Recording as the package holds it: open until closed.
class PyRecording {
public:
    // A recording that does not open throws, which Python sees as a RuntimeError carrying Open's
    // message, so no object starts out closed.
    PyRecording(const std::string& path, bool fullProcessing)
    {
        std::string error;
        recording = Recording::Open(path, fullProcessing, error);
        if (!recording)
            throw std::runtime_error(error);
    }

    // Every access goes through here, so use after Close raises an error instead of following a
    // null pointer.
    const Recording& Get() const
    {
        if (!recording)
            throw std::runtime_error("The recording is closed");
        return *recording;
    }

    // Closing a second time does nothing, as the pointer is already null.
    void Close() { recording.reset(); }

    // Pages [first, first + count) as one array (frames, height, width[, 3]);
    // the interpreter is let go while they are read and composed.
    py::array Pages(uint32_t first, uint32_t count, unsigned threads) const
    {
        const Recording& r = Get();
        // The array is a Python object, so it is made, and its buffer pointer taken, before the
        // interpreter lock is released.
        py::array pages(SampleType(r), Shape(r, count));
        auto* out = static_cast<uint8_t*>(pages.mutable_data());
        std::string error;
        bool made = false;
        {
            py::gil_scoped_release released;
            made = r.Pages(first, count, out, threads, error);
        }
        // Thrown only after the block has taken the lock back, since unwinding also drops the
        // reference to the array.
        if (!made)
            throw std::runtime_error(error);
        return pages;
    }

    // Like Pages, but for one frame and without the leading frames axis.
    py::array Page(uint32_t index) const
    {
        const Recording& r = Get();
        py::array page(SampleType(r), Shape(r, std::nullopt));
        auto* out = static_cast<uint8_t*>(page.mutable_data());
        std::string error;
        bool made = false;
        {
            py::gil_scoped_release released;
            made = r.Page(index, out, error);
        }
        if (!made)
            throw std::runtime_error(error);
        return page;
    }

    // Frame 0 answers for the whole recording: without an offset there, or without any frames, the
    // result is None. The loop relies on every later frame having an offset once the first has
    // one.
    py::object StoredOffsets() const
    {
        const Recording& r = Get();
        if (r.Frames() == 0 || !r.StoredPixelsOffset(0))
            return py::none();
        std::vector<uint64_t> offsets(r.Frames());
        for (uint32_t i = 0; i < r.Frames(); ++i)
            offsets[i] = *r.StoredPixelsOffset(i);
        return py::cast(offsets);
    }

    std::string Particles(uint32_t index) const
    {
        std::string csv, error;
        bool made = false;
        {
            py::gil_scoped_release released;
            // Fills plain C++ strings, so no lock is needed. If Get throws here, unwinding takes
            // the lock back before pybind11 turns the exception into a Python one.
            made = Get().ParticlesCsv(index, csv, error);
        }
        if (!made)
            throw std::runtime_error(error);
        return csv;
    }

private:
    // Null once closed.
    std::unique_ptr<Recording> recording;
};

// A run of the converter over `arguments` (the command line after the
// program's name), its lines on the console as the program prints them.
// The exit code, or ValueError with the lines that refused an option.
int Convert(const std::vector<std::string>& arguments)
{
    // Owns the characters argv points into, so it must not change once argv is filled. One
    // argument gives an argc of 2 and three pointers, the last being the null that ends a C
    // argument list.
    std::vector<std::string> words = {"ksf2tiff"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int code = 0;
    std::vector<Log::Entry> refused;
    {
        py::gil_scoped_release released;
        auto console = std::make_shared<ConsoleLogger>(false);
        Log::GetInstance().AddListener(console.get());
        {
            // The enclosing block destroys the helper while the console is still listening.
            Helper helper(int(words.size()), argv.data());
            std::vector<Log::Entry> lines;
            bool parsed = false;
            {
                // Holds back the lines of parsing until its outcome is known: on refusal they
                // become the exception's text, otherwise they are passed on to the log.
                Log::Held held(lines);
                parsed = helper.ParseOptions();
            }
            if (!parsed) {
                refused = lines;
                code = int(ExitCode::CliOptionsError);
            } else {
                // Replayed before Run, so that they come ahead of the run's own lines.
                for (const Log::Entry& line : lines)
                    Log::GetInstance().Add(line.level, line.message, line.verbatim);
                code = int(helper.Run());
            }
        }
        // Flush first, then remove: the log was given only a raw pointer, and the console is
        // destroyed when this block ends.
        Log::GetInstance().Flush();
        Log::GetInstance().RemoveListener(console.get());
    }
    if (code == int(ExitCode::CliOptionsError)) {
        std::string said;
        for (const Log::Entry& line : refused)
            if (line.level == Log::Level::Error)
                said += (said.empty() ? "" : "; ") + line.message;
        throw py::value_error(said);
    }
    return code;
}

} // namespace

PYBIND11_MODULE(_core, m)
{
    m.doc() = "The converter's own reading and composing of KSF recordings (see the ksf2tiff package).";
    // Static, so the libraries are bound once per process; a repeated import after a failure
    // reports the same message without trying again.
    static const std::string bindError = BindLibraries();
    if (!bindError.empty())
        throw py::import_error(bindError);

    // The properties read through Get, so they too raise once the recording is closed.
    py::class_<PyRecording>(m, "Recording")
        .def(py::init<const std::string&, bool>(), py::arg("path"), py::arg("full_processing") = false)
        .def("close", &PyRecording::Close)
        .def_property_readonly("frames", [](const PyRecording& r) { return r.Get().Frames(); })
        .def_property_readonly("height", [](const PyRecording& r) { return r.Get().Height(); })
        .def_property_readonly("width", [](const PyRecording& r) { return r.Get().Width(); })
        .def_property_readonly("samples", [](const PyRecording& r) { return r.Get().SamplesPerPixel(); })
        .def_property_readonly("dtype", [](const PyRecording& r) { return SampleType(r.Get()); })
        .def_property_readonly("page_bytes", [](const PyRecording& r) { return r.Get().PageBytes(); })
        .def_property_readonly("path", [](const PyRecording& r) { return r.Get().Path(); })
        .def("page", &PyRecording::Page, py::arg("index"))
        .def("pages", &PyRecording::Pages, py::arg("first"), py::arg("count"), py::arg("threads") = 0)
        .def("stored_offsets", &PyRecording::StoredOffsets)
        .def("info_json", [](const PyRecording& r) { return r.Get().InfoJson(); })
        .def("frame_table_csv", [](const PyRecording& r) { return r.Get().FrameTableCsv(); })
        .def("particles_csv", &PyRecording::Particles, py::arg("index"));
    m.def("convert", &Convert, py::arg("arguments"));
    // Which driver and colour helper the module bound, and from where.
    m.def("libraries", [] {
        py::dict found;
        const OrvixRuntimeLoader* orvix = OrvixRuntimeLoader::GetInstance();
        const ColorRuntimeLoader* color = ColorRuntimeLoader::GetInstance();
        // The key is present either way, with None when the driver is not loaded.
        found["driver"] = orvix && orvix->IsLoaded() ? py::cast(orvix->GetPath() + orvix->GetFileName()) : py::none();
        found["driver_version"] = DriverVersion();
        found["color_helper"] =
            color && color->IsLoaded() ? py::cast(color->GetPath() + color->GetFileName()) : py::none();
        found["color_helper_version"] = ColorHelperVersion();
        return found;
    });
    m.attr("__version__") = KSF2TIFF_VERSION;
}
