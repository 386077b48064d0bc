#pragma once

// The built-in module varnel.measurements._runner (also entered in sys.modules
// as varnel.measurements.runner): runs one Python measurer over one range.

struct _object;

// The module's initialisation entry, registered with the interpreter's table
// of built-in modules under "varnel.measurements._runner".
extern "C" _object* PyInit_runner();

// Runs `measurer` over `data` (an analog span) for the measure names in
// `names` (an iterable of str); all borrowed. A range measurer
// (varnel.range_measurements.AnalogMeasurer) gets every chunk of
// data.raw_chunks() through _process_data, then measure(); each requested name
// becomes an attribute holding a MeasureInstance(True) whose value is float()
// of the result (left unset when the result lacks the name). A measurer of
// varnel.measurements.AnalogMeasurer gets measure_range(data). Returns 1, or
// 0 with a Python error pending. Needs the interpreter lock.
extern "C" int run_measurement(_object* measurer, _object* data, _object* names);
