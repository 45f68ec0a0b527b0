"""The protocol's queries and event types, for the binding.

Written by protocol/generate.py from protocol/protocol.json (``generate.py --python``): edit
those, not this; a test fails when this file and the description differ.
"""

from typing import Tuple

# A query: (command name, export, field-table group, ((field name, field id, ctypes type name), ...)).
QueryField = Tuple[str, str, str]
Query = Tuple[str, str, str, Tuple[QueryField, ...]]

QUERIES: Tuple[Query, ...] = (
    ('getCalibratorBounds', 'tavix_get_calibrator_bounds', 'bounds', (
        ('out1', 'bounds.unit0First', 'c_double'),
        ('out2', 'bounds.unit0Second', 'c_double'),
        ('out3', 'bounds.unit1First', 'c_double'),
        ('out4', 'bounds.unit1Second', 'c_double'),
        ('out5', 'bounds.unit2First', 'c_double'),
        ('out6', 'bounds.unit2Second', 'c_double'),
        ('out7', 'bounds.steps', 'c_uint16'),
    )),
    ('getCalibratorCalibration', 'tavix_get_calibrator_calibration', 'calibrationInUse', (
        ('out1', 'calibrationInUse.value1', 'c_int32'),
        ('out2', 'calibrationInUse.value2', 'c_double'),
        ('out3', 'calibrationInUse.flag', 'c_bool'),
        ('out4', 'calibrationInUse.value4', 'c_int16'),
        ('out5', 'calibrationInUse.value5', 'c_double'),
    )),
    ('getCurrentTimeStamp', 'tavix_get_current_timestamp', 'clock', (
        ('timeStamp', 'clock.timeStamp', 'c_ulonglong'),
    )),
    ('getSystemStatus', 'tavix_get_system_status', 'systemStatus', (
        ('out1', 'systemStatus.out1', 'c_bool'),
        ('out2', 'systemStatus.out2', 'c_double'),
        ('out3', 'systemStatus.out3', 'c_double'),
        ('out4', 'systemStatus.out4', 'c_double'),
        ('out5', 'systemStatus.out5', 'c_int32'),
        ('out6', 'systemStatus.out6', 'c_uint8'),
        ('out7', 'systemStatus.out7', 'c_bool'),
        ('out8', 'systemStatus.out8', 'c_uint8'),
        ('out9', 'systemStatus.out9', 'c_uint8'),
    )),
    ('getNumberOfProbes', 'tavix_get_number_of_probes', 'numberOfProbes', (
        ('count', 'numberOfProbes.count', 'c_uint8'),
        ('flag1', 'numberOfProbes.flag1', 'c_bool'),
        ('flag2', 'numberOfProbes.flag2', 'c_bool'),
    )),
)

# The event types: (number, the public header's name).
EVENT_TYPES: Tuple[Tuple[int, str], ...] = (
    (0, 'TAVIX_EVENT_SETTINGS'),
    (1, 'TAVIX_EVENT_CLASS2_SUB0'),
    (2, 'TAVIX_EVENT_CLASS2_SUB1'),
    (3, 'TAVIX_EVENT_CLASS3_SUB0'),
    (4, 'TAVIX_EVENT_CLASS3_SUB1'),
    (5, 'TAVIX_EVENT_PROBE_DETAILS'),
    (6, 'TAVIX_EVENT_PROBE'),
)
