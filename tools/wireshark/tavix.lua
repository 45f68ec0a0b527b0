-- TAVIX instrument protocol: a dissector for the packets on the instrument's
-- four bulk pipes (64-byte application packets and tunnelled bootloader
-- frames), for captures of link type 249 (USB packets with the Windows
-- capture header), such as the library writes with TAVIX_CAPTURE.
--
-- Install: copy this file into the personal Lua plugins folder, or run
--   tshark -X lua_script:tavix.lua -r capture.pcapng
--
-- It is registered for the instrument's USB vendor and product (0x04D8,
-- 0xF656) and as a heuristic on bulk payloads. Values whose meaning the
-- instrument defines carry the neutral names of the library's public
-- header (out1..out9, value1..value4, setting0..setting7, ...).
--
-- The names, values and one-line summaries here are the same as those of
-- `tavix decode` (tools/tavix/CaptureDecode.cpp); keep the two in step.

local tavix = Proto("tavix", "TAVIX instrument protocol")

local pf = {
    summary = ProtoField.string("tavix.summary", "Summary"),
    sync = ProtoField.uint8("tavix.sync", "Sync byte", base.HEX),
    id = ProtoField.uint8("tavix.id", "Command or class", base.HEX),
    sub = ProtoField.uint8("tavix.sub", "Sub-command or selector", base.HEX),
    command = ProtoField.string("tavix.command", "Command"),
    status_code = ProtoField.string("tavix.status_code", "Instrument status code"),
    status_name = ProtoField.string("tavix.status_name", "Status"),
    status = ProtoField.int32("tavix.status", "Status number"),
    error_text = ProtoField.string("tavix.error_text", "Instrument error text"),
    request_frame = ProtoField.framenum("tavix.request_frame", "Request in frame"),
    response_time = ProtoField.double("tavix.response_time", "Response time (ms)"),
    kind = ProtoField.string("tavix.kind", "Event-pipe packet"),
    btldr_command = ProtoField.string("tavix.btldr.command", "Bootloader command"),
    frame_crc = ProtoField.string("tavix.btldr.frame_crc", "Bootloader frame CRC"),
    field = ProtoField.string("tavix.field", "Field"),
}
tavix.fields = {pf.summary, pf.sync, pf.id, pf.sub, pf.command, pf.status_code, pf.status_name, pf.status,
                pf.error_text, pf.request_frame, pf.response_time, pf.kind, pf.btldr_command, pf.frame_crc, pf.field}

local ex = {
    bad_sync = ProtoExpert.new("tavix.bad_sync", "Bad sync byte", expert.group.MALFORMED, expert.severity.WARN),
    wrong_echo = ProtoExpert.new("tavix.wrong_echo", "Reply does not echo the request", expert.group.SEQUENCE,
        expert.severity.WARN),
    bad_crc = ProtoExpert.new("tavix.bad_crc", "Bootloader frame CRC is wrong", expert.group.CHECKSUM,
        expert.severity.WARN),
    bad_frame = ProtoExpert.new("tavix.bad_frame", "Bootloader frame without start, end or content",
        expert.group.MALFORMED, expert.severity.WARN),
    not_decoded = ProtoExpert.new("tavix.not_decoded", "Event-pipe packet the library does not decode",
        expert.group.UNDECODED, expert.severity.WARN),
}
tavix.experts = {ex.bad_sync, ex.wrong_echo, ex.bad_crc, ex.bad_frame, ex.not_decoded}

local f_endpoint = Field.new("usb.endpoint_address")
local f_interface = Field.new("frame.interface_id")

-- ---- Small helpers ----------------------------------------------------------

local function hex2(v) return string.format("0x%02X", v % 256) end
local function hex4(v) return string.format("0x%04X", v % 65536) end

local function hexbytes(b, from, count)
    local t = {}
    for i = from, from + count - 1 do t[#t + 1] = string.format("%02X", b[i] or 0) end
    return table.concat(t)
end

-- Text from `from` up to a zero byte or `to` (exclusive); bytes that do not
-- print, quotes and backslashes as '.'.
local function text(b, from, to)
    local t = {}
    for i = from, to - 1 do
        local c = b[i] or 0
        if c == 0 then break end
        if c >= 0x20 and c < 0x7F and c ~= 0x22 and c ~= 0x5C then t[#t + 1] = string.char(c) else t[#t + 1] = "." end
    end
    return table.concat(t)
end

local function be16(b, o) return b[o] * 256 + b[o + 1] end
local function be32(b, o) return ((b[o] * 256 + b[o + 1]) * 256 + b[o + 2]) * 256 + b[o + 3] end
local function le32(b, o) return ((b[o + 3] * 256 + b[o + 2]) * 256 + b[o + 1]) * 256 + b[o] end
local function i16(b, o) local v = be16(b, o); if v >= 32768 then v = v - 65536 end; return v end
local function i32(b, o) local v = be32(b, o); if v >= 2147483648 then v = v - 4294967296 end; return v end
local function u64text(b, o) return tostring(UInt64.new(be32(b, o + 4), be32(b, o))) end
local function int(v) return string.format("%d", v) end

local function crc16(c, from, to)
    -- CRC-16/XMODEM (polynomial 0x1021, initial 0), as the bootloader frames carry it.
    local crc = 0
    for i = from, to do
        crc = bit32.bxor(crc, bit32.lshift(c[i], 8))
        for _ = 1, 8 do
            if bit32.band(crc, 0x8000) ~= 0 then
                crc = bit32.band(bit32.bxor(bit32.lshift(crc, 1), 0x1021), 0xFFFF)
            else
                crc = bit32.band(bit32.lshift(crc, 1), 0xFFFF)
            end
        end
    end
    return crc
end

-- ---- Names --------------------------------------------------------------------

local status_names = {
    [0] = "TAVIX_OK", [-31] = "TAVIX_ERR_BAD_SYNC", [-32] = "TAVIX_ERR_BAD_RESPONSE",
    [-52] = "TAVIX_ERR_INVALID_PARAMETER", [-53] = "TAVIX_ERR_DEVICE_CODE_3", [-54] = "TAVIX_ERR_DEVICE_CODE_4",
    [-55] = "TAVIX_ERR_DEVICE_CODE_5", [-56] = "TAVIX_ERR_DEVICE_CODE_6", [-57] = "TAVIX_ERR_DEVICE_CODE_7",
    [-305] = "TAVIX_ERR_DEVICE_MESSAGE",
}

local function status_of_code(code)
    if code <= 1 then return 0 end
    if code <= 7 then return -50 - code end
    if code == 0xFF then return -305 end
    return -32
end

local ANY, LENGTH_SUB, STEP_SUB = -1, -2, -3

local function F(name, kind, offset) return {name = name, kind = kind, offset = offset} end

local position_record = {F("out1", "bool", 3), F("out2", "i32", 4), F("out3", "bool", 8), F("out4", "i16", 9),
                         F("out5", "dec16", 11)}
local past_position_record = {F("index", "u8", 3), F("out1", "bool", 4), F("out2", "i32", 5), F("out3", "bool", 9),
                              F("out4", "i16", 10), F("out5", "dec16", 12)}
local bore_record = {F("out1", "bool", 3), F("out2", "bool", 4), F("out3", "dec16", 5)}
local past_bore_record = {F("index", "u8", 3), F("out1", "bool", 4), F("out2", "bool", 5), F("out3", "dec16", 6)}

-- The commands, by identifier and sub-command (first match wins).
local commands = {
    {0x00, ANY, "getVersion", {}, {F("index", "u8", 2), F("text", "text", 3)}},
    {0x01, ANY, "setGain", {F("probe", "u8", 3), F("gain", "u8", 4)}, {}},
    {0x02, ANY, "getGain", {F("probe", "u8", 3)}, {F("probe", "u8", 3), F("gain", "u8", 4)}},
    {0x03, 0x01, "abortCalibration", {}, {}},
    {0x03, ANY, "abortMove", {}, {}},
    {0x04, ANY, "tuneCalibrator", {}, {}},
    {0x05, 0x03, "moveToStep", {F("step", "u16", 3)}, {}},
    {0x05, ANY, "moveToLength", {F("unit", "u8", 2), F("length", "length", 3)}, {}},
    {0x06, ANY, "getCalibratorBounds", {},
     {F("out1", "div100_u32", 7), F("out2", "div100_u32", 3), F("out3", "div1000_u32", 15),
      F("out4", "div1000_u32", 11), F("out5", "div1000_u32", 23), F("out6", "div1000_u32", 19), F("out7", "u16", 27)}},
    {0x08, ANY, "setLFRolloff", {F("response", "u8", 2), F("probe", "u8", 3)}, {}},
    {0x09, ANY, "resetPreamp", {}, {}},
    {0x0A, 0x01, "resetSingleSetting", {F("setting", "u8", 3), F("first", "u8", 4), F("last", "u8", 5)}, {}},
    {0x0A, ANY, "resetDefaults", {}, {}},
    {0x0B, ANY, "getSettings", {},
     {F("setting0", "u32", 3), F("setting1", "u8", 7), F("setting2.0", "u8", 8), F("setting2.1", "u8", 9),
      F("setting3.0", "u8", 10), F("setting3.1", "u8", 11), F("setting4.0", "u16", 12), F("setting4.1", "u16", 14),
      F("setting5.0", "u8", 16), F("setting5.1", "u8", 17), F("setting6", "u8", 18), F("setting7", "u8", 19)}},
    {0x0D, ANY, "setHeaterTemperature", {F("probe", "u8", 3), F("temperature", "div100_u16", 4)}, {}},
    {0x0E, ANY, "getHeaterTemperature", {F("probe", "u8", 3)},
     {F("probe", "u8", 3), F("temperature1", "div100_u16", 4), F("temperature2", "div100_u16", 6)}},
    {0x0F, 0x00, "getCalibratorCalibration", {},
     {F("out1", "i32", 3), F("out2", "dec16", 7), F("out3", "bool", 23), F("out4", "i16", 24), F("out5", "dec16", 26)}},
    {0x0F, 0xC1, "getUserPositionCalibration", {}, position_record},
    {0x0F, 0xC2, "getUserBoreDiameter", {}, bore_record},
    {0x0F, 0xD1, "getPastPositionCalibrationCount", {}, {F("count", "u8", 3)}},
    {0x0F, 0xD2, "getPastBoreDiameterCount", {}, {F("count", "u8", 3)}},
    {0x0F, 0xE1, "getPastPositionCalibration", {F("index", "u8", 3)}, past_position_record},
    {0x0F, 0xE2, "getPastBoreDiameter", {F("index", "u8", 3)}, past_bore_record},
    {0x0F, 0xF1, "getFactoryPositionCalibration", {}, position_record},
    {0x0F, 0xF2, "getFactoryBoreDiameter", {}, bore_record},
    {0x10, ANY, "setProbeReadRate", {F("rate", "u32", 3)}, {}},
    {0x11, 0xFF, "setSelectedPositionSet", {F("set", "u8", 3)}, {}},
    {0x11, STEP_SUB, "setCalibratorPositionSteps", {F("position", "u8", 3), F("step", "u16", 4)}, {}},
    {0x11, LENGTH_SUB, "setCalibratorPosition", {F("position", "u8", 3), F("length", "length", 4)}, {}},
    {0x12, 0xFF, "getSelectedPositionSet", {}, {F("set", "u8", 3)}},
    {0x12, STEP_SUB, "getCalibratorPositionsSteps", {}, {}},
    {0x12, LENGTH_SUB, "getCalibratorPositions", {}, {}},
    {0x13, 0x01, "moveToPositionInSet", {F("position", "u8", 3), F("set", "u8", 4)}, {}},
    {0x13, ANY, "moveToPosition", {F("position", "u8", 3)}, {}},
    {0xE0, ANY, "getCurrentTimeStamp", {}, {F("timeStamp", "u64", 3)}},
    {0xE1, ANY, "getSystemStatus", {},
     {F("out1", "bool", 3), F("out2", "div100_u32", 4), F("out3", "div1000_u32", 8), F("out4", "div1000_u32", 12),
      F("out5", "i32", 16), F("out6", "u8", 20), F("out7", "bool", 21), F("out8", "u8", 22), F("out9", "u8", 23)}},
    {0xE2, 0x01, "isProbePresent", {F("probe", "u8", 3)}, {}},
    {0xE2, ANY, "getNumberOfProbes", {}, {F("count", "u8", 3), F("flag1", "bool", 4), F("flag2", "bool", 5)}},
    {0xE3, 0x01, "getProbeServiceDate", {F("probe", "u8", 3)},
     {F("probe", "u8", 3), F("value1", "i32", 4), F("value2", "i32", 8), F("value3", "i32", 12)}},
    {0xE3, ANY, "getProbeSerial", {F("probe", "u8", 3)}, {F("probe", "u8", 3), F("serial", "text", 4)}},
    {0xE5, ANY, "getControllerSerial", {}, {F("serial", "text", 3)}},
    {0xE6, ANY, "getPluginSerials", {}, {F("last", "u8", 2), F("serials", "text", 3)}},
    {0xED, ANY, "isSystemReady", {}, {F("detail", "u8", 2)}},
    {0xEE, 0x00, "calibrationEnable", {F("code", "u32", 3)}, {}},
    {0xEE, 0x02, "calibrationStartAutoCalibration", {F("value", "dec16", 3)}, {}},
    {0xEE, 0x03, "calibrationSetBoreDiameter", {F("diameter", "dec16", 3)}, {}},
    {0xEE, 0xE1, "calibrationSetToPastPosCal", {F("index", "u8", 3)}, {}},
    {0xEE, 0xE2, "calibrationSetToPastBoreDia", {F("index", "u8", 3)}, {}},
    {0xEE, 0xF1, "calibrationSetToFactoryPosCal", {}, {}},
    {0xEE, 0xF2, "calibrationSetToFactoryBoreDia", {}, {}},
    {0xFE, 0x00, "btldrCheckApplication", {},
     {F("flag1", "bool", 3), F("flag2", "bool", 4), F("field1", "hex16", 5), F("field2", "hex16", 21)}},
    {0xFF, 0x00, "rebootToBootloader", {}, {}},
    {0xFF, ANY, "reboot", {}, {}},
}

local function find_command(command, sub)
    for _, e in ipairs(commands) do
        if e[1] == command then
            local s = e[2]
            if s == ANY or s == sub then return e end
            if s == STEP_SUB and sub ~= 0xFF and sub % 16 == 3 then return e end
            if s == LENGTH_SUB and sub ~= 0xFF and sub % 16 ~= 3 then return e end
        end
    end
    return nil
end

local function command_name(command, sub)
    local e = find_command(command, sub)
    if e then return e[3] end
    return "command " .. hex2(command)
end

local function length_text(wire, unit)
    if unit == 1 or unit == 2 then return string.format("%.3f", wire / 1000) end
    return string.format("%.2f", wire / 100)
end

local function field_value(f, b, unit)
    local o, k = f.offset, f.kind
    if k == "u8" then return int(b[o]) end
    if k == "u16" then return int(be16(b, o)) end
    if k == "u32" then return int(be32(b, o)) end
    if k == "u64" then return u64text(b, o) end
    if k == "i16" then return int(i16(b, o)) end
    if k == "i32" then return int(i32(b, o)) end
    if k == "bool" then if b[o] ~= 0 then return "true" else return "false" end end
    if k == "text" then return '"' .. text(b, o, 64) .. '"' end
    if k == "dec16" then return '"' .. text(b, o, o + 16) .. '"' end
    if k == "hex16" then return hexbytes(b, o, 16) end
    if k == "div100_u16" then return string.format("%.2f", be16(b, o) / 100) end
    if k == "div100_u32" then return string.format("%.2f", be32(b, o) / 100) end
    if k == "div1000_u32" then return string.format("%.3f", be32(b, o) / 1000) end
    if k == "length" then return length_text(be32(b, o), unit) end
    return ""
end

-- ---- Decoding -------------------------------------------------------------------

-- A decoding: summary, fields {name, value} in order, named values, warnings.
local function new_decoded()
    return {summary = "", fields = {}, named = {}, warnings = {}}
end

local function add(d, name, value)
    d.fields[#d.fields + 1] = {name, value}
    d.summary = d.summary .. " " .. name .. "=" .. value
end

local function note(d, name, value) d.named[name] = value end

local function warn(d, expert_field, message) d.warnings[#d.warnings + 1] = {expert_field, message} end

local function add_fields(d, fields, b, unit)
    for _, f in ipairs(fields) do add(d, f.name, field_value(f, b, unit)) end
end

local function decode_request(d, b)
    local command, sub = b[1], b[2]
    local e = find_command(command, sub)
    d.summary = command_name(command, sub) .. " request"
    note(d, "command", command_name(command, sub))
    if not e then return end
    local unit = sub
    if command == 0x11 or command == 0x12 then
        if sub ~= 0xFF then
            add(d, "set", int(math.floor(sub / 16)))
            add(d, "unit", int(sub % 16))
        end
        unit = sub % 16
    end
    add_fields(d, e[4], b, unit)
end

local function add_response(d, request, time)
    if not request then return end
    local us = math.floor((time - request.time) * 1e6 + 0.5)
    local ms = string.format("%.3f", us / 1000)
    note(d, "request_frame", request.frame)
    note(d, "response_time", us / 1000)
    d.summary = d.summary .. " (frame " .. int(request.frame) .. ", " .. ms .. " ms)"
end

local function decode_status(d, b, name)
    local code = b[2]
    local status = status_of_code(code)
    d.summary = name .. " status " .. status_names[status] .. " (" .. int(status) .. ") code=" .. hex2(code)
    note(d, "command", name)
    note(d, "status_code", hex2(code))
    note(d, "status_name", status_names[status])
    note(d, "status", status)
    if code == 0xFF then
        local message = text(b, 6, 64)
        note(d, "error_text", message)
        d.summary = d.summary .. ' text="' .. message .. '"'
    end
end

local function add_positions(d, b, sub)
    local set, unit = math.floor(sub / 16), sub % 16
    add(d, "set", int(set))
    if set < 4 or set > 6 then return end
    for i = 0, set - 1 do
        local name = "position" .. int(i)
        if unit == 3 then add(d, name, int(be16(b, 3 + 2 * i))) else add(d, name, length_text(be32(b, 3 + 4 * i), unit)) end
    end
end

local function decode_reply(d, b, request)
    local q = request and request.bytes
    local name
    if request then name = command_name(q[1], q[2]) else name = command_name(b[1], b[2]) end
    -- A reboot is answered with a status in byte 2, whatever byte 1 holds.
    if b[1] == 0xEC or (request and q[1] == 0xFF) then
        decode_status(d, b, name)
        return
    end
    d.summary = name .. " reply"
    note(d, "command", name)
    if request and b[1] ~= q[1] then
        warn(d, ex.wrong_echo, "reply echoes command " .. hex2(b[1]) .. ", the request was " .. hex2(q[1]))
        d.summary = command_name(b[1], b[2]) .. " reply (wrong echo)"
        return
    end
    local sub
    if request then sub = q[2] else sub = b[2] end
    if b[1] == 0x12 and sub ~= 0xFF then
        if b[2] ~= sub then
            warn(d, ex.wrong_echo, "reply echoes sub-command " .. hex2(b[2]) .. ", the request was " .. hex2(sub))
        end
        add_positions(d, b, b[2])
        return
    end
    local e = find_command(b[1], sub)
    if e then add_fields(d, e[5], b, sub) end
end

local function decode_event(d, b)
    local kind, sub = b[1], b[2]
    if kind == 0x00 then
        d.summary = "measurement"
        note(d, "kind", "measurement")
        add(d, "timeStamp", u64text(b, 3))
        add(d, "flag1", b[11] ~= 0 and "true" or "false")
        add(d, "flag2", b[12] ~= 0 and "true" or "false")
        for i = 0, 3 do add(d, "value" .. int(i + 1), int(i32(b, 13 + 4 * i))) end
        return
    end
    local type = -1
    if kind == 0x01 then
        type = 0
    elseif kind >= 0x02 and kind <= 0x04 and sub <= 0x01 then
        type = (kind - 2) * 2 + 1 + sub
    end
    if type < 0 then
        d.summary = "event-pipe packet not decoded (class " .. hex2(kind) .. ", sub-class " .. hex2(sub) .. ")"
        note(d, "kind", "unknown")
        warn(d, ex.not_decoded, "event class " .. hex2(kind) .. " sub-class " .. hex2(sub) .. " is not decoded")
        return
    end
    d.summary = "event"
    note(d, "kind", "event")
    add(d, "type", int(type))
    add(d, "timeStamp", u64text(b, 3))
    if type == 0 then
        local id, first, last, size = b[11], b[12], b[13], b[14]
        add(d, "setting", hex2(id))
        add(d, "first", int(first))
        add(d, "last", int(last))
        add(d, "size", int(size))
        if first <= last and size >= 1 and size <= 4 then
            local offset, i = 15, first
            while i <= last and offset + size <= 63 do
                local value = 0
                for k = 0, size - 1 do value = value * 256 + b[offset + k] end
                add(d, "element" .. int(i), int(value))
                i, offset = i + 1, offset + size
            end
        end
    elseif type == 5 then
        add(d, "probe", int(b[11]))
        add(d, "serial", '"' .. text(b, 12, 21) .. '"')
        for i = 0, 2 do add(d, "value" .. int(i + 1), int(i32(b, 21 + 4 * i))) end
    elseif type == 6 then
        add(d, "probe", int(b[11]))
    else
        add(d, "data", hexbytes(b, 11, 53))
    end
end

-- Feeds a tunnel payload into a reassembly; true when it ended a frame.
local function reassemble(r, b)
    for i = 3, 63 do
        local c = b[i]
        r.stream[#r.stream + 1] = c
        if r.escaped then
            r.escaped = false
        elseif c == 0x10 then
            r.escaped = true
        elseif c == 0x04 then
            for k = 1, #r.stream - 1 do
                if r.stream[k] == 0x01 then return true end
            end
        end
    end
    return false
end

local function unframe(stream)
    local frame = {valid = false, content = {}}
    local i, escaped, n = 1, false, #stream
    while i <= n do
        local c = stream[i]
        if escaped then
            escaped = false
        elseif c == 0x10 then
            escaped = true
        elseif c == 0x01 then
            break
        end
        i = i + 1
    end
    if i > n then return frame end
    local data, ended = {}, false
    escaped = false
    i = i + 1
    while i <= n do
        local c = stream[i]
        if escaped then
            data[#data + 1] = c
            escaped = false
        elseif c == 0x10 then
            escaped = true
        elseif c == 0x01 then
            data = {}
        elseif c == 0x04 then
            ended = true
            break
        else
            data[#data + 1] = c
        end
        i = i + 1
    end
    if not ended or #data < 2 then return frame end
    frame.valid = true
    frame.crc_received = data[#data - 1] + data[#data] * 256
    for k = 1, #data - 2 do frame.content[k - 1] = data[k] end
    frame.length = #data - 2
    frame.crc_computed = crc16(frame.content, 0, frame.length - 1)
    return frame
end

local bootloader_names = {[1] = "btldrReadVersion", [2] = "btldrEraseFlash", [3] = "btldrProgramFlash",
                          [4] = "btldrReadCrc", [5] = "btldrJumpToApplication"}
local function bootloader_name(c) return bootloader_names[c] or "bootloader command" end

local function decode_bootloader_frame(d, frame, request, pending)
    if not frame.valid or frame.length == 0 then
        d.summary = "bootloader " .. (request and "request" or "answer") .. " frame without content"
        warn(d, ex.bad_frame, "bootloader frame without start, end or content")
        return
    end
    local c, n = frame.content, frame.length
    local name = bootloader_name(c[0])
    d.summary = name .. (request and " request" or " answer")
    note(d, "btldr_command", name)
    if request and c[0] == 0x03 and n >= 6 then
        local count = c[1]
        add(d, "record_type", int(c[4]))
        add(d, "address", hex4(c[2] * 256 + c[3]))
        add(d, "count", int(count))
        if 4 + count < n - 1 then
            add(d, "data", hexbytes(c, 5, count))
            local sum = 0
            for k = 1, n - 1 do sum = sum + c[k] end
            add(d, "checksum", (sum % 256 == 0) and "good" or "bad")
        end
    elseif request and c[0] == 0x04 and n >= 9 then
        add(d, "value1", int(le32(c, 1)))
        add(d, "value2", int(le32(c, 5)))
    elseif not request and c[0] == 0x01 and n >= 3 then
        add(d, "major", int(c[1]))
        add(d, "minor", int(c[2]))
    elseif not request and c[0] == 0x04 and n >= 3 then
        add(d, "crc", hex4(c[1] + c[2] * 256))
    end
    local good = frame.crc_received == frame.crc_computed
    add(d, "frame_crc", good and "good" or "bad")
    note(d, "frame_crc", good and "good" or "bad")
    if not good then
        warn(d, ex.bad_crc, "bootloader frame CRC " .. hex4(frame.crc_received) .. " is wrong (computed " ..
            hex4(frame.crc_computed) .. ")")
    end
    if not request and pending and pending.bootloader and pending.bootloader_command ~= c[0] then
        warn(d, ex.wrong_echo, "answer to " .. bootloader_name(c[0]) .. ", the request was " ..
            bootloader_name(pending.bootloader_command))
    end
end

-- Per interface (instrument): the request in flight and the frames being
-- reassembled in each direction. Reset when a capture is (re)loaded.
local devices = {}
local results = {}
local seen_interfaces = {}

function tavix.init()
    devices = {}
    results = {}
    seen_interfaces = {}
end

local function device_state(key)
    local s = devices[key]
    if not s then
        s = {request = nil, out = {stream = {}, escaped = false}, inp = {stream = {}, escaped = false}}
        devices[key] = s
    end
    return s
end

local function decode_payload(s, endpoint, b, frame, time)
    local d = new_decoded()
    if b[0] ~= 0xA5 then
        d.summary = "bad sync byte " .. hex2(b[0])
        note(d, "sync", hex2(b[0]))
        warn(d, ex.bad_sync, "sync byte is " .. hex2(b[0]) .. ", not 0xA5")
        return d
    end
    local tunnel = b[1] == 0xFE and b[2] == 0xFE
    if endpoint == 0x01 or endpoint == 0x02 then
        if tunnel then
            if #s.out.stream == 0 then
                s.request = {frame = frame, time = time, bytes = b, bootloader = true, bootloader_command = 0}
            end
            if reassemble(s.out, b) then
                local f = unframe(s.out.stream)
                s.out = {stream = {}, escaped = false}
                s.request.bootloader_command = (f.valid and f.length > 0) and f.content[0] or 0
                s.request.frame = frame
                s.inp = {stream = {}, escaped = false}
                decode_bootloader_frame(d, f, true, s.request)
            else
                d.summary = "bootloader frame data"
                if #s.out.stream > 1000 then s.out = {stream = {}, escaped = false} end
            end
            return d
        end
        s.request = {frame = frame, time = time, bytes = b}
        decode_request(d, b)
        return d
    end
    if endpoint == 0x81 then
        if tunnel then
            if reassemble(s.inp, b) then
                local f = unframe(s.inp.stream)
                s.inp = {stream = {}, escaped = false}
                decode_bootloader_frame(d, f, false, s.request)
                add_response(d, s.request, time)
            else
                d.summary = "bootloader frame data"
                if #s.inp.stream > 1000 then s.inp = {stream = {}, escaped = false} end
            end
            return d
        end
        decode_reply(d, b, s.request)
        add_response(d, s.request, time)
        return d
    end
    decode_event(d, b)
    return d
end

-- ---- The dissector ---------------------------------------------------------------

local function dissect(tvb, pinfo, tree)
    local length = tvb:len()
    if length == 0 then return 0 end
    local endpoint_field = f_endpoint()
    if not endpoint_field then return 0 end
    local endpoint = endpoint_field.value
    local d = results[pinfo.number]
    if not d then
        local b = {}
        for i = 0, 63 do b[i] = 0 end
        for i = 0, math.min(length, 64) - 1 do b[i] = tvb(i, 1):uint() end
        local interface_field = f_interface()
        local key = interface_field and interface_field.value or 0
        d = decode_payload(device_state(key), endpoint, b, pinfo.number, pinfo.abs_ts)
        results[pinfo.number] = d
    end

    pinfo.cols.protocol = "TAVIX"
    pinfo.cols.info = d.summary
    local t = tree:add(tavix, tvb(), "TAVIX: " .. d.summary)
    t:add(pf.summary, d.summary):set_generated()
    if length >= 1 then t:add(pf.sync, tvb(0, 1)) end
    if length >= 2 then t:add(pf.id, tvb(1, 1)) end
    if length >= 3 then t:add(pf.sub, tvb(2, 1)) end
    local n = d.named
    if n.command then t:add(pf.command, n.command):set_generated() end
    if n.kind then t:add(pf.kind, n.kind):set_generated() end
    if n.status_name then
        t:add(pf.status_name, n.status_name):set_generated()
        t:add(pf.status, n.status):set_generated()
        t:add(pf.status_code, n.status_code):set_generated()
    end
    if n.error_text then t:add(pf.error_text, tvb(6, math.min(58, length - 6)), n.error_text) end
    if n.btldr_command then t:add(pf.btldr_command, n.btldr_command):set_generated() end
    if n.frame_crc then t:add(pf.frame_crc, n.frame_crc):set_generated() end
    for _, f in ipairs(d.fields) do
        t:add(pf.field, f[1] .. "=" .. f[2]):set_text(f[1] .. ": " .. f[2])
    end
    if n.request_frame then
        t:add(pf.request_frame, n.request_frame):set_generated()
        t:add(pf.response_time, n.response_time):set_generated()
    end
    for _, w in ipairs(d.warnings) do t:add_proto_expert_info(w[1], w[2]) end
    return length
end

function tavix.dissector(tvb, pinfo, tree)
    return dissect(tvb, pinfo, tree)
end

-- Heuristic on bulk payloads: 64-byte-or-shorter packets on the instrument's
-- endpoints whose first byte is the sync byte, or any payload on a device
-- already seen talking the protocol.
local function heuristic(tvb, pinfo, tree)
    local length = tvb:len()
    if length == 0 or length > 64 then return false end
    local endpoint_field = f_endpoint()
    if not endpoint_field then return false end
    local endpoint = endpoint_field.value
    if endpoint ~= 0x01 and endpoint ~= 0x02 and endpoint ~= 0x81 and endpoint ~= 0x82 then return false end
    local interface_field = f_interface()
    local key = interface_field and interface_field.value or 0
    if tvb(0, 1):uint() ~= 0xA5 and not seen_interfaces[key] then return false end
    seen_interfaces[key] = true
    dissect(tvb, pinfo, tree)
    return true
end

DissectorTable.get("usb.product"):add(0x04D8F656, tavix)
tavix:register_heuristic("usb.bulk", heuristic)
