-- SPDX-License-Identifier: Apache-2.0
-- Wireshark dissector for the frames that the Tarvik driver builds and the
-- replies that a controller sends back, in both frame formats.
--
--   tshark -X lua_script:tools/wireshark/tarvik.lua -r capture.pcap -V
--
-- or copy this file into the personal Lua plugin folder (Help > About >
-- Folders). Preferences (Edit > Preferences > Protocols > TARVIK): the
-- controller's TCP and UDP ports (default 9600) and the frame format
-- (automatic, A or B).
--
-- Which side is the controller is told by the port: a message to the
-- controller's port is a request, one from it a reply. Replies carry nothing
-- that names their request, so a reply is matched to the last unanswered
-- request of its conversation, as the driver itself does; its register
-- words are then shown with their register numbers, and a reply of a length
-- the driver would refuse is flagged.

local tarvik = Proto("tarvik", "Tarvik controller protocol")

-- Preferences -----------------------------------------------------------------

local FORMAT_AUTO, FORMAT_A, FORMAT_B = 0, 1, 2
tarvik.prefs.tcp_port = Pref.uint("TCP port", 9600, "Controller's TCP port")
tarvik.prefs.udp_port = Pref.uint("UDP port", 9600, "Controller's UDP port")
tarvik.prefs.format = Pref.enum("Frame format", FORMAT_AUTO,
    "Automatic tells format A by its fixed header bytes 00 7F 00",
    { { 1, "Automatic", FORMAT_AUTO }, { 2, "Format A", FORMAT_A }, { 3, "Format B", FORMAT_B } }, false)

-- Fields ----------------------------------------------------------------------

local message_types = {
    [1] = "Read request", [2] = "Word write request", [3] = "Bit write request",
    [4] = "Write request", [11] = "Read reply", [12] = "Write reply", [13] = "Reply",
}
local request_codes = { [0x14] = "Read", [0x15] = "Word write", [0x16] = "Bit write" }
-- Format A names an area by a code of its own; both views of an area share it.
local area_codes = {
    [1] = "area 0 (types 0, 4)", [2] = "area 1 (types 1, 5)",
    [3] = "area 2 (types 2, 6)", [0] = "area 3 (types 3, 7)",
}
local area_of_code = { [1] = 0, [2] = 1, [3] = 2, [0] = 3 }
local reg_types = {
    [0] = "bits of area 0", [1] = "bits of area 1", [2] = "bits of area 2", [3] = "bits of area 3",
    [4] = "words of area 0", [5] = "words of area 1", [6] = "words of area 2", [7] = "words of area 3",
}
local check_states = { [0] = "Bad", [1] = "Good" }

local f = {
    format = ProtoField.string("tarvik.format", "Frame format"),
    type = ProtoField.uint8("tarvik.type", "Message", base.DEC, message_types),
    -- format A
    a_fixed = ProtoField.bytes("tarvik.a.fixed", "Fixed bytes"),
    a_length = ProtoField.uint8("tarvik.a.length", "Bytes after byte 3", base.DEC),
    a_code = ProtoField.uint8("tarvik.a.code", "Request code", base.HEX, request_codes),
    a_area = ProtoField.uint8("tarvik.a.area", "Area code", base.DEC, area_codes),
    a_mark = ProtoField.uint8("tarvik.a.mark", "Command mark", base.HEX),
    a_word = ProtoField.uint16("tarvik.a.word", "First word", base.DEC),
    a_zero = ProtoField.bytes("tarvik.a.zero", "Zero bytes"),
    a_and = ProtoField.uint16("tarvik.a.and_mask", "AND mask", base.HEX),
    a_or = ProtoField.uint16("tarvik.a.or_mask", "OR mask", base.HEX),
    -- format B
    b_length = ProtoField.uint8("tarvik.b.length", "Frame length (low 8 bits)", base.DEC),
    b_kind = ProtoField.uint8("tarvik.b.request_kind", "Request kind", base.DEC),
    b_write = ProtoField.uint8("tarvik.b.is_write", "Is write", base.DEC),
    b_config = ProtoField.uint8("tarvik.b.config_stamp", "Configuration stamp", base.DEC),
    b_regtype = ProtoField.uint16("tarvik.b.regtype", "Register type", base.DEC, reg_types),
    b_start = ProtoField.int32("tarvik.b.start", "Start", base.DEC),
    b_store = ProtoField.int32("tarvik.b.store_mark", "Store mark", base.DEC),
    b_reserved = ProtoField.uint32("tarvik.b.reserved", "Reserved", base.HEX),
    b_check = ProtoField.uint8("tarvik.b.check", "Check byte", base.HEX),
    b_check_status = ProtoField.uint8("tarvik.b.check.status", "Check byte status", base.DEC, check_states),
    -- shared
    station = ProtoField.uint8("tarvik.station", "Station", base.DEC),
    count = ProtoField.uint16("tarvik.count", "Word count", base.DEC),
    area = ProtoField.uint8("tarvik.area", "Register area", base.DEC),
    bit = ProtoField.uint32("tarvik.bit", "Bit number", base.DEC),
    bit_value = ProtoField.uint8("tarvik.bit_value", "New bit value", base.DEC),
    data = ProtoField.bytes("tarvik.data", "Data"),
    word = ProtoField.uint16("tarvik.word", "Register word", base.HEX),
    register = ProtoField.uint32("tarvik.register", "Register", base.DEC),
    -- replies
    header = ProtoField.bytes("tarvik.reply.header", "Reply header (not examined by the driver)"),
    request_in = ProtoField.framenum("tarvik.request_in", "Request in frame", base.NONE),
    expected = ProtoField.uint32("tarvik.reply.expected_length", "Expected reply length", base.DEC),
}
tarvik.fields = {}
for _, field in pairs(f) do table.insert(tarvik.fields, field) end

local e_bad_check = ProtoExpert.new("tarvik.b.check.bad", "Check byte does not match the byte sum",
    expert.group.CHECKSUM, expert.severity.ERROR)
local e_bad_length = ProtoExpert.new("tarvik.length.bad", "Length field does not match the frame",
    expert.group.MALFORMED, expert.severity.WARN)
local e_reply_length = ProtoExpert.new("tarvik.reply.length.bad",
    "Reply length differs from the expected one: the driver refuses this reply",
    expert.group.RESPONSE_CODE, expert.severity.WARN)
local e_unmatched = ProtoExpert.new("tarvik.reply.unmatched", "No unanswered request for this reply",
    expert.group.SEQUENCE, expert.severity.NOTE)
local e_short = ProtoExpert.new("tarvik.short", "Frame too short", expert.group.MALFORMED,
    expert.severity.ERROR)
tarvik.experts = { e_bad_check, e_bad_length, e_reply_length, e_unmatched, e_short }

-- Request/reply matching state ---------------------------------------------------

-- pending[conversation] = last unanswered request; matched[frame/offset] =
-- the request a reply answered, kept so that later passes see the same match.
local pending, matched = {}, {}
function tarvik.init()
    pending, matched = {}, {}
end

local function conversation_key(pinfo, is_request)
    local client, server, cport, sport
    if is_request then
        client, cport, server, sport = pinfo.src, pinfo.src_port, pinfo.dst, pinfo.dst_port
    else
        client, cport, server, sport = pinfo.dst, pinfo.dst_port, pinfo.src, pinfo.src_port
    end
    return tostring(client) .. ":" .. cport .. ">" .. tostring(server) .. ":" .. sport
end

local function is_controller_port(port)
    return port == tarvik.prefs.tcp_port or port == tarvik.prefs.udp_port
end

-- Helpers ---------------------------------------------------------------------

local function byte_sum(tvb, offset, length)
    local sum = 0
    for i = offset, offset + length - 1 do sum = sum + tvb(i, 1):uint() end
    return sum % 256
end

-- Index of the only clear bit of a 16-bit AND mask, or nil.
local function cleared_bit(mask)
    local found
    for b = 0, 15 do
        if math.floor(mask / 2 ^ b) % 2 == 0 then
            if found then return nil end
            found = b
        end
    end
    return found
end

local function is_header_a(tvb, offset, available)
    return available >= 3 and tvb(offset, 1):uint() == 0x00 and tvb(offset + 1, 1):uint() == 0x7F
        and tvb(offset + 2, 1):uint() == 0x00
end

local function request_format(tvb, offset, available)
    local pref = tarvik.prefs.format
    if pref == FORMAT_A then return "A" end
    if pref == FORMAT_B then return "B" end
    return is_header_a(tvb, offset, available) and "A" or "B"
end

-- Register words from `offset` to the end of `tvb`, little-endian, each
-- labelled with its register number when the first one is known.
local function add_words(tree, tvb, offset, count, first_register, view)
    for i = 0, count - 1 do
        local pos = offset + 2 * i
        if pos + 2 > tvb:len() then break end
        local value = tvb(pos, 2):le_uint()
        local label
        if first_register then
            label = string.format("Register %d%s: 0x%04x (%d)", first_register + i, view or "", value, value)
        else
            label = string.format("Word %d: 0x%04x (%d)", i, value, value)
        end
        tree:add_le(f.word, tvb(pos, 2)):set_text(label)
    end
end

-- Frame lengths, for cutting a TCP stream into messages -------------------------

-- Length of the request at `offset`, or nil while too few bytes have arrived
-- to tell. Format B keeps only the low 8 bits of the length in byte 0, so a
-- long write is found by the first candidate length whose check byte fits.
local function request_length(tvb, offset, available)
    if request_format(tvb, offset, available) == "A" then
        if available < 5 then return nil end
        local code = tvb(offset + 4, 1):uint()
        if code == 0x14 then return 30 end
        if code == 0x16 then return 32 end
        if code == 0x15 then
            if available < 30 then return nil end
            return 30 + 2 * tvb(offset + 28, 2):le_uint()
        end
        return tvb(offset + 3, 1):uint() + 4
    end
    if available < 1 then return nil end
    local first = tvb(offset, 1):uint()
    while first < 22 do first = first + 256 end
    local candidate = first
    while candidate <= available do
        if byte_sum(tvb, offset, candidate - 1) == tvb(offset + candidate - 1, 1):uint() then
            return candidate
        end
        candidate = candidate + 256
    end
    if first <= available then return first end  -- no check fits: show it as bad
    return first
end

local function reply_length(tvb, offset, available, request)
    if request then return request.expected end
    if is_header_a(tvb, offset, available) then
        if available < 5 then return nil end
        if tvb(offset + 4, 1):uint() ~= 0x14 then return 20 end
        if available < 30 then return nil end
        return 30 + 2 * tvb(offset + 28, 2):le_uint()
    end
    return available
end

-- Requests --------------------------------------------------------------------

local function dissect_request_a(tvb, pinfo, tree)
    local len = tvb:len()
    tree:add(f.format, "A"):set_generated()
    if len < 30 then
        tree:add_proto_expert_info(e_short)
        return nil
    end
    local code = tvb(4, 1):uint()
    local kind = code == 0x14 and 1 or code == 0x15 and 2 or code == 0x16 and 3 or 4
    tree:add(f.type, kind):set_generated()
    tree:add(f.a_fixed, tvb(0, 3))
    local length_item = tree:add(f.a_length, tvb(3, 1))
    if tvb(3, 1):uint() ~= (len - 4) % 256 then length_item:add_proto_expert_info(e_bad_length) end
    tree:add(f.a_code, tvb(4, 1))
    tree:add(f.a_fixed, tvb(5, 15))
    local area_code = tvb(20, 1):uint()
    tree:add(f.a_area, tvb(20, 1))
    tree:add(f.area, area_of_code[area_code] or area_code):set_generated()
    tree:add(f.a_mark, tvb(21, 1))
    local word = tvb(22, 2):le_uint()
    tree:add_le(f.a_word, tvb(22, 2))
    tree:add(f.a_zero, tvb(24, 4))
    local area = area_of_code[area_code]
    local info, count
    if kind == 3 then
        local and_mask = tvb(28, 2):le_uint()
        local or_mask = len >= 32 and tvb(30, 2):le_uint() or 0
        tree:add_le(f.a_and, tvb(28, 2))
        if len >= 32 then tree:add_le(f.a_or, tvb(30, 2)) end
        local b = cleared_bit(and_mask)
        local value = or_mask ~= 0 and 1 or 0
        if b then tree:add(f.bit, word * 16 + b):set_generated() end
        tree:add(f.bit_value, value):set_generated()
        info = string.format("A bit write area %s word %d bit %s = %d", tostring(area), word,
            b and tostring(b) or "?", value)
        return { expected = 20, info = info }
    end
    count = tvb(28, 2):le_uint()
    tree:add_le(f.count, tvb(28, 2))
    if kind == 1 then
        info = string.format("A read area %s words %d..%d (%d)", tostring(area), word, word + count - 1, count)
        return { expected = 30 + 2 * count, count = count, first = word, info = info, read = true }
    end
    if len ~= 30 + 2 * count then tree:add_proto_expert_info(e_bad_length) end
    local data = tree:add(f.data, tvb(30, len - 30))
    add_words(data, tvb, 30, count, word)
    info = string.format("A word write area %s words %d..%d (%d)", tostring(area), word, word + count - 1, count)
    return { expected = 20, info = info }
end

local function dissect_request_b(tvb, pinfo, tree)
    local len = tvb:len()
    tree:add(f.format, "B"):set_generated()
    if len < 22 then
        tree:add_proto_expert_info(e_short)
        return nil
    end
    local length_item = tree:add(f.b_length, tvb(0, 1))
    if tvb(0, 1):uint() ~= len % 256 then length_item:add_proto_expert_info(e_bad_length) end
    tree:add(f.b_kind, tvb(1, 1))
    local is_write = tvb(2, 1):uint()
    tree:add(f.b_write, tvb(2, 1))
    tree:add(f.b_config, tvb(3, 1))
    tree:add(f.station, tvb(4, 1))
    local reg_type = tvb(5, 2):uint()
    tree:add(f.b_regtype, tvb(5, 2))
    local start = tvb(7, 4):int()
    tree:add(f.b_start, tvb(7, 4))
    local count = tvb(11, 2):uint()
    tree:add(f.count, tvb(11, 2))
    tree:add(f.b_store, tvb(13, 4))
    tree:add(f.b_reserved, tvb(17, 4))
    local station = tvb(4, 1):uint()
    local data_len = len - 22
    local result
    if is_write == 0 and data_len == 0 then
        tree:add(f.type, 1):set_generated()
        result = {
            expected = 30 + 2 * count, count = count, first = start, read = true,
            info = string.format("B read station %d type %d words %d..%d (%d)", station, reg_type, start,
                start + count - 1, count),
        }
    elseif reg_type <= 3 then
        -- A bit write carries a bit number and one byte with the new value.
        tree:add(f.type, 3):set_generated()
        local data = tree:add(f.data, tvb(21, data_len))
        local value = data_len > 0 and tvb(21, 1):uint() or 0
        if start >= 0 then data:add(f.bit, tvb(7, 4), start):set_generated() end
        data:add(f.bit_value, tvb(21, math.min(data_len, 1)), value == 1 and 1 or 0)
        result = {
            expected = 20,
            info = string.format("B bit write station %d type %d word %d bit %d = %d", station, reg_type,
                math.floor(start / 16), start % 16, value == 1 and 1 or 0),
        }
    else
        tree:add(f.type, reg_type <= 7 and 2 or 4):set_generated()
        local data = tree:add(f.data, tvb(21, data_len))
        if reg_type <= 7 then add_words(data, tvb, 21, math.floor(data_len / 2), start) end
        result = {
            expected = 20,
            info = string.format("B write station %d type %d from %d, %d data bytes", station, reg_type, start,
                data_len),
        }
    end
    local sum = byte_sum(tvb, 0, len - 1)
    local check = tvb(len - 1, 1):uint()
    local check_item = tree:add(f.b_check, tvb(len - 1, 1))
    if sum == check then
        check_item:append_text(" [correct]")
        tree:add(f.b_check_status, 1):set_generated()
    else
        check_item:append_text(string.format(" [incorrect, should be 0x%02x]", sum))
        tree:add(f.b_check_status, 0):set_generated()
        check_item:add_proto_expert_info(e_bad_check)
        result.info = result.info .. " [BAD CHECK BYTE]"
    end
    return result
end

-- Replies ---------------------------------------------------------------------

local function dissect_reply(tvb, pinfo, tree, request)
    local len = tvb:len()
    local is_read
    if request then
        is_read = request.read
        tree:add(f.request_in, request.frame):set_generated()
        local expected = tree:add(f.expected, request.expected):set_generated()
        if len ~= request.expected then expected:add_proto_expert_info(e_reply_length) end
    else
        tree:add_proto_expert_info(e_unmatched)
        is_read = len > 30 or (len == 30 and is_header_a(tvb, 0, len) and tvb(4, 1):uint() == 0x14)
    end
    tree:add(f.type, is_read and 11 or (request and 12 or 13)):set_generated()
    local header = tree:add(f.header, tvb(0, math.min(len, is_read and 30 or len)))
    if is_header_a(tvb, 0, len) and len >= 5 then
        header:add(f.a_length, tvb(3, 1))
        header:add(f.a_code, tvb(4, 1))
    end
    if not is_read then
        return string.format("reply, %d bytes", len)
    end
    local count = request and request.count or math.floor((len - 30) / 2)
    if len > 30 then
        local words = tree:add(f.data, tvb(30, len - 30))
        add_words(words, tvb, 30, count, request and request.first)
    end
    if request then
        return string.format("read reply, words %d..%d", request.first, request.first + count - 1)
    end
    return string.format("read reply, %d words", count)
end

-- One message ------------------------------------------------------------------

local function dissect_message(tvb, pinfo, root, is_request, key, match_key)
    local tree = root:add(tarvik, tvb())
    local info
    if is_request then
        local request
        if request_format(tvb, 0, tvb:len()) == "A" then
            request = dissect_request_a(tvb, pinfo, tree)
        else
            request = dissect_request_b(tvb, pinfo, tree)
        end
        if request then
            request.frame = pinfo.number
            if not pinfo.visited then pending[key] = request end
            info = request.info
        else
            info = "request, malformed"
        end
        tree:append_text(", request: " .. info)
    else
        local request = matched[match_key]
        if not pinfo.visited and request == nil then
            request = pending[key]
            pending[key] = nil
            matched[match_key] = request or false
        end
        info = dissect_reply(tvb, pinfo, tree, request or nil)
        tree:append_text(", " .. info)
    end
    return info
end

function tarvik.dissector(tvb, pinfo, root)
    local total = tvb:len()
    if total == 0 then return 0 end
    -- A message to the controller's port is a request; one from it a reply.
    local is_request = not is_controller_port(pinfo.src_port) or is_controller_port(pinfo.dst_port)
    local key = conversation_key(pinfo, is_request)
    local infos = {}
    local offset = 0
    -- Without desegmentation (UDP) every datagram is one message.
    local stream = pinfo.can_desegment > 0
    while offset < total do
        local available = total - offset
        local length
        if not stream then
            length = available
        elseif is_request then
            length = request_length(tvb, offset, available)
        else
            local request = matched[pinfo.number .. "/" .. offset]
            if request == nil then request = pending[key] end
            length = reply_length(tvb, offset, available, request or nil)
        end
        if length == nil or length > available then
            if stream then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = length and (length - available) or DESEGMENT_ONE_MORE_SEGMENT
                -- TCP takes a result of 0 as a refusal, so claim the bytes.
                offset = total
                break
            end
            length = available
        end
        if length <= 0 then length = available end
        table.insert(infos, dissect_message(tvb(offset, length):tvb(), pinfo, root, is_request, key,
            pinfo.number .. "/" .. offset))
        offset = offset + length
    end
    if #infos > 0 then
        pinfo.cols.protocol = "TARVIK"
        pinfo.cols.info = table.concat(infos, "; ")
    end
    return offset
end

-- Registration ----------------------------------------------------------------

local registered = {}
local function register_ports()
    local tcp, udp = DissectorTable.get("tcp.port"), DissectorTable.get("udp.port")
    if registered.tcp then tcp:remove(registered.tcp, tarvik) end
    if registered.udp then udp:remove(registered.udp, tarvik) end
    registered.tcp, registered.udp = tarvik.prefs.tcp_port, tarvik.prefs.udp_port
    if registered.tcp ~= 0 then tcp:add(registered.tcp, tarvik) end
    if registered.udp ~= 0 then udp:add(registered.udp, tarvik) end
end
tarvik.prefs_changed = register_ports
register_ports()
