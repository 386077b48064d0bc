"""The automation API as a client sees it, against a server that hosts the
generated service without overriding any method."""

import subprocess

import grpc
import pytest

from varnel.grpc import varnel_pb2

# The service's methods as the generated descriptor lists them (the C++
# descriptor test holds the list against the server's own).
METHODS = [m.name for m in varnel_pb2.DESCRIPTOR.services_by_name["Manager"].methods]


def test_service_methods_pair_their_request_and_reply():
    service = varnel_pb2.DESCRIPTOR.services_by_name["Manager"]
    assert service.full_name == "varnel.automation.Manager"
    assert METHODS
    for method in service.methods:
        assert method.input_type.name == method.name + "Request"
        assert method.output_type.name == method.name + "Reply"


def test_every_method_answers_unimplemented(skeleton_server):
    for name in METHODS:
        request = getattr(varnel_pb2, name + "Request")()
        with pytest.raises(grpc.RpcError) as error:
            getattr(skeleton_server.stub, name)(request, timeout=10)
        assert error.value.code() == grpc.StatusCode.UNIMPLEMENTED, name


def _sample_messages():
    start = varnel_pb2.StartCaptureRequest(device_id="F4241")
    start.kavro_device_configuration.kavro_channels.digital_channels.extend([0, 1, 7])
    start.kavro_device_configuration.kavro_channels.analog_channels.append(0)
    start.kavro_device_configuration.digital_sample_rate = 500_000_000
    start.kavro_device_configuration.digital_threshold_volts = 1.8
    start.kavro_device_configuration.glitch_filters.add(channel_index=3, pulse_width_seconds=1e-6)
    start.capture_configuration.buffer_size_megabytes = 16
    start.capture_configuration.timed_capture_mode.SetInParent()

    analyzer = varnel_pb2.AddAnalyzerRequest(capture_id=7, analyzer_name="Serial",
                                             analyzer_label="uart \u00e9")
    analyzer.settings["Input Channel"].int64_value = 0

    reporting = varnel_pb2.SetReportingRequest(enable_analytics=False)

    glitch_negative_zero = varnel_pb2.GlitchFilterEntry(pulse_width_seconds=-0.0)

    return [start, analyzer, reporting, glitch_negative_zero,
            varnel_pb2.StopCaptureReply()]


@pytest.mark.parametrize("message", _sample_messages(), ids=lambda m: m.DESCRIPTOR.name)
def test_python_and_cpp_write_identical_bytes(message, roundtrip_program):
    sent = message.SerializeToString(deterministic=True)
    result = subprocess.run([roundtrip_program, message.DESCRIPTOR.full_name],
                            input=sent, capture_output=True, timeout=30, check=True)
    assert result.stdout == sent
    parsed = type(message).FromString(result.stdout)
    assert parsed == message


def test_reporting_request_keeps_explicit_false():
    sent = varnel_pb2.SetReportingRequest(enable_analytics=False).SerializeToString()
    assert sent == b"\x08\x00"
    parsed = varnel_pb2.SetReportingRequest.FromString(sent)
    assert parsed.HasField("enable_analytics")
    assert not parsed.HasField("enable_crash_reporting")
