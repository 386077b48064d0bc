/*
 * Converts Python frame objects with FromPython and checks either the resulting record or the
 * Python error that comes out. Test bodies run through InSpace, which enters a fresh module space,
 * so they hold the interpreter lock and any Python error that escapes them comes back as an
 * ExceptionInfo. The expectations live in frame_cases.py: the Describe overloads turn a record
 * back into Python tuples, and the Python side compares them. The last test rebinds a name in
 * varnel.data.frame and has to put it back before it ends.
 */
#include "varnel_python/conversions.h"
#include "varnel_python/frame_module.h"

#include "varnel_python_testing/python_test_support.h"

#include <gtest/gtest.h>

#include <Python.h>
#include <pybind11/pybind11.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace py = pybind11;
using Varnel::Python::Testing::StartedManager;

namespace Varnel::Python {
namespace {

py::tuple Describe(const Graph::GraphTime& time)
{
    return py::make_tuple(time.mUnixTimeMilliseconds, time.mFractionalMilliseconds);
}

// The record as the cases file writes its expectations.
py::tuple Describe(const Graph::FrameV2Data& frame)
{
    // The variant's active index picks the name, so the order here must follow the order of the
    // alternatives in the field value; index 3, for example, reads "float".
    static const char* const kKinds[] = {"str", "int", "bytes", "float", "bool"};
    py::list fields;
    for (const auto& field : frame.mData) {
        py::object value = std::visit(
            [](const auto& v) -> py::object {
                using T = std::decay_t<decltype(v)>;
                // Text goes over as Python bytes, like real byte strings, because building a str
                // would decode it as UTF-8 and throw on invalid content. The kind name in the
                // tuple keeps the two apart.
                if constexpr (std::is_same_v<T, std::string>) {
                    return py::bytes(v);
                } else if constexpr (std::is_same_v<T, Graph::ByteString>) {
                    return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
                } else {
                    // In Python True equals 1 and 1 equals 1.0, so these values alone would not
                    // show a wrong alternative; the kind name beside them does.
                    return py::cast(v);
                }
            },
            field.mValue);
        fields.append(py::make_tuple(py::bytes(field.mName), kKinds[field.mValue.index()], value));
    }
    return py::make_tuple("frame", py::bytes(frame.mType), Describe(frame.mGraphInterval.mBegin),
                          Describe(frame.mGraphInterval.mEnd), fields);
}

// Returns the captured error instead of asserting on it, so that the ASSERT in the caller ends the
// test itself and not just this helper.
template <typename Body> std::optional<ExceptionInfo> InSpace(Body&& body)
{
    ModuleSpace space = StartedManager().CreateModuleSpace({});
    std::optional<ExceptionInfo> error;
    space.Enter(&error, [&](ModuleSpace::Active& active) { body(active); });
    return error;
}

py::module_ LoadCases(ModuleSpace::Active& active)
{
    return active.LoadModule(std::filesystem::path(VARNEL_TEST_PYTHON_DIR) / "frame_cases.py");
}

// Every case converts into the same record, so each also shows that a record
// reused after a frame with more fields holds only the new frame's.
TEST(FrameModuleTest, PythonFrameTable)
{
    auto error = InSpace([](ModuleSpace::Active& active) {
        py::module_ cases = LoadCases(active);
        py::list table = cases.attr("CASES");
        Graph::FrameV2Data record;
        for (size_t index = 0; index < table.size(); ++index) {
            // The second item of a row is a factory. It is called outside the try block, so an
            // error while building the frame ends the whole table through Enter and is not
            // mistaken for a conversion result.
            py::object made = table[index].cast<py::tuple>()[1]();
            py::tuple outcome;
            try {
                FromPython(made, record);
                outcome = Describe(record);
            } catch (py::error_already_set& thrown) {
                // A failed conversion becomes a pair of type name and message, while a converted
                // record gives five items starting with "frame", so one compare function can
                // handle both.
                outcome = py::make_tuple(py::str(thrown.type().attr("__name__")),
                                         py::str(thrown.value()));
            }
            // The row is passed by index and compare finds the expectation itself; None means a
            // match, anything else is the text to report.
            py::object failure = cases.attr("compare")(index, outcome);
            if (!failure.is_none()) {
                ADD_FAILURE() << failure.cast<std::string>();
            }
        }
    });
    ASSERT_FALSE(error) << error->value;
}

TEST(FrameModuleTest, ReplacedErrorsKeepTheirCauseAndTraceback)
{
    auto error = InSpace([](ModuleSpace::Active& active) {
        py::module_ cases = LoadCases(active);
        Graph::FrameV2Data record;
        try {
            FromPython(cases.attr("KeyErrorFrame")("type"), record);
            ADD_FAILURE() << "a frame whose type raises KeyError converted";
        } catch (py::error_already_set& thrown) {
            EXPECT_TRUE(thrown.matches(PyExc_ValueError));
            // Python links an exception raised during the handling of another through __context__,
            // so the KeyError must still be reachable from the ValueError that replaced it.
            py::object context = thrown.value().attr("__context__");
            EXPECT_TRUE(py::isinstance(context, py::handle(PyExc_KeyError)));
            // format_tb returns a list of strings; turning the whole list into one string is
            // enough for a substring search.
            std::string trace = py::str(py::module_::import("traceback")
                                            .attr("format_tb")(thrown.trace()));
            EXPECT_NE(trace.find("varnel.data.frame.ParseFrameV2Object"), std::string::npos)
                << trace;
        }
        try {
            FromPython(cases.attr("value")(py::none()), record);
            ADD_FAILURE() << "a None field converted";
        } catch (py::error_already_set& thrown) {
            std::string trace = py::str(py::module_::import("traceback")
                                            .attr("format_tb")(thrown.trace()));
            EXPECT_NE(trace.find("varnel.data.frame.ParseFrameV2Value"), std::string::npos)
                << trace;
        }
    });
    ASSERT_FALSE(error) << error->value;
}

TEST(FrameModuleTest, ValueSlotTakesAnyAlternative)
{
    auto error = InSpace([](ModuleSpace::Active&) {
        // The slot starts out as a byte string, so storing the int has to switch the active
        // alternative, and the text after it has to switch it again.
        Graph::FrameV2Value slot = Graph::ByteString(20, 1);
        py::int_ number(5);
        ASSERT_TRUE(ParseFrameV2Value(number.ptr(), slot));
        EXPECT_EQ(slot, Graph::FrameV2Value(int64_t{5}));
        py::str text("abc");
        ASSERT_TRUE(ParseFrameV2Value(text.ptr(), slot));
        EXPECT_EQ(slot, Graph::FrameV2Value(std::string("abc")));
    });
    ASSERT_FALSE(error) << error->value;
}

// The frame class is looked up at each call: rebinding it changes what converts.
TEST(FrameModuleTest, FrameClassIsLookedUpAtEachCall)
{
    auto error = InSpace([](ModuleSpace::Active& active) {
        py::module_ cases = LoadCases(active);
        py::module_ frameModule = py::module_::import("varnel.data.frame");
        py::object original = frameModule.attr("AnalyzerFrame");
        Graph::FrameV2Data record;
        frameModule.attr("AnalyzerFrame") = cases.attr("Lookalike");
        bool converted = false;
        try {
            // A Python error is dropped here so that the original class is put back in that case
            // too; the failure still shows because converted stays false.
            converted = FromPython(cases.attr("Lookalike")(), record);
        } catch (py::error_already_set&) {
        }
        frameModule.attr("AnalyzerFrame") = original;
        EXPECT_TRUE(converted);
        EXPECT_EQ(record.mType, "x");
        py::delattr(frameModule, "AnalyzerFrame");
        try {
            FromPython(cases.attr("frame")(), record);
            ADD_FAILURE() << "converted without a frame class";
        } catch (py::error_already_set& thrown) {
            // The missing class surfaces as a NameError, as for a global name in Python code, and
            // not as the AttributeError of a failed attribute access.
            EXPECT_TRUE(thrown.matches(PyExc_NameError));
        }
        frameModule.attr("AnalyzerFrame") = original;
    });
    ASSERT_FALSE(error) << error->value;
}

} // namespace
} // namespace Varnel::Python
