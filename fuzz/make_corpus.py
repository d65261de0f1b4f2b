#!/usr/bin/env python3
"""Writes the seed inputs of the exchange and item targets from the tests'
cases: good replies in both check modes, a transaction number with a doubled
DLE, DLE NAK, error statuses, another transaction, a bad check, a short and a
long reply, and the reads and writes of every kind."""
import os

DLE, STX, ETX, ACK, NAK, ENQ = 0x10, 0x02, 0x03, 0x06, 0x15, 0x05
HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(message):
    crc = 0
    for b in list(message) + [ETX]:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(message, crc):
    out = [DLE, STX]
    for b in message:
        out += [b, DLE] if b == DLE else [b]
    out += [DLE, ETX]
    if crc:
        c = crc16(message)
        out += [c & 0xFF, c >> 8]
    else:
        out += [(-sum(message)) & 0xFF]
    return out


def reply(local, controller, tns, status, data, crc):
    return [DLE, ACK] + frame([local, controller, 0x4F, status, tns & 0xFF, tns >> 8] + data, crc)


def write(name, folder, content):
    with open(os.path.join(HERE, "corpus", folder, name), "wb") as f:
        f.write(bytes(content))


def exchange():
    local, ctl = 8, 1
    data = [0x11, 0x22, 0x33, 0x44]
    for crc in (0, 1):
        mode = "crc" if crc else "bcc"
        head = lambda tns, size=len(data): [crc, size, tns & 0xFF, tns >> 8, local, ctl]
        write(f"good_{mode}", "exchange", head(0x0102) + reply(local, ctl, 0x0102, 0, data, crc))
        write(f"dle_tns_{mode}", "exchange", head(0x0010) + reply(local, ctl, 0x0010, 0, [0x10, 0x10, 1, 2], crc))
        write(f"write_{mode}", "exchange", head(7, 0) + reply(local, ctl, 7, 0, [], crc))
        write(f"nak_{mode}", "exchange", head(1) + [DLE, NAK])
        write(f"enq_{mode}", "exchange", head(1) + [DLE, ENQ])
        write(f"sts10_{mode}", "exchange", head(1) + reply(local, ctl, 1, 0x10, [], crc))
        write(f"sts02_{mode}", "exchange", head(1) + reply(local, ctl, 1, 0x02, [], crc))
        write(f"old_tns_{mode}", "exchange", head(5) + reply(local, ctl, 4, 0, data, crc))
        write(f"swapped_{mode}", "exchange", head(5) + reply(ctl, local, 5, 0, data, crc))
        bad = reply(local, ctl, 9, 0, data, crc)
        bad[-1] ^= 0x5A
        write(f"bad_check_{mode}", "exchange", head(9) + bad)
        write(f"short_{mode}", "exchange", head(9) + reply(local, ctl, 9, 0, data[:3], crc))
        write(f"long_{mode}", "exchange", head(9) + reply(local, ctl, 9, 0, data + [0xEE], crc))
        write(f"other_ack_{mode}", "exchange", head(3) + [0x41, 0x42] + frame([local, ctl, 0x4F, 0, 3, 0] + data, crc))
        write(f"string_{mode}", "exchange", head(0x2222, 84) +
              reply(local, ctl, 0x2222, 0, [5, 0, 0x45, 0x48, 0x4C, 0x4C, 0, 0x4F] + [0] * 76, crc))


def item():
    local, ctl = 3, 1
    # (operation index, file type index in "BCFGINORSTPX", count, bit, data type, width selector, reply data)
    cases = {
        "read_word": (0, 5, 1, 0xFF, 0, 0, [0x34, 0x12]),
        "read_float": (0, 2, 1, 0xFF, 3, 1, [0, 0, 0x80, 0x3F]),
        "read_bit": (0, 1, 1, 13, 6, 0, [0x00, 0x20]),
        "read_string": (0, 3, 1, 0xFF, 7, 0, [5, 0, 0x45, 0x48, 0x4C, 0x4C, 0, 0x4F] + [0] * 76),
        "read_block": (1, 5, 10, 0xFF, 0, 0, list(range(20))),
        "read_timers": (1, 9, 3, 0xFF, 0, 0, list(range(18))),
        "write_word": (2, 5, 1, 0xFF, 0, 0, []),
        "write_bit": (2, 5, 1, 3, 6, 0, []),
        "write_string": (2, 3, 1, 0xFF, 7, 0, []),
        "write_block": (3, 2, 5, 0xFF, 3, 1, []),
    }
    for name, (op, ftype, count, bit, dtype, width, data) in cases.items():
        for crc in (0, 1):
            tns = (count << 8 | ctl) + 1  # the first attempt's transaction number
            head = [op, ftype, count & 0xFF, count >> 8, bit, dtype, width, crc, 1, 0x70, 0, 0, ctl, 3]
            write(f"{name}_{'crc' if crc else 'bcc'}", "item",
                  head + reply(local, ctl, tns & 0xFFFF, 0, data, crc))


def browse():
    # Actions: 0-2 pick an entry of the file type, bit element or sub-element
    # list; 3 type into a list; 4 type into a field (0 station, 1 file number,
    # 2 element, 3 bit number); 5 step a scroll bar (code 0 up, 1 down); 6 OK;
    # 7 Cancel.
    def typed(field, text):
        return [4, field, len(text)] + list(text.encode())
    cases = {
        "integer": [0, 4, 6],
        "integer_bit": [0, 4] + typed(3, "7") + [6],
        "input_bit_8": [0, 1] + typed(3, "08") + [6],
        "float": [0, 5, 6],
        "string": [0, 9] + typed(2, "3") + [6],
        "timer_dn": [0, 6, 1, 2, 6],
        "timer_acc_bit": [0, 6, 2, 2] + typed(3, "05") + [6],
        "counter_nothing": [0, 7, 6],
        "steps": [5, 0, 1, 5, 1, 0, 0, 4, 5, 2, 0, 5, 3, 1, 6],
        "typed_station": typed(0, "31") + [0, 3] + typed(1, "256") + typed(2, "12") + [6],
        "cancel": [0, 4, 7],
    }
    for name, actions in cases.items():
        write(name, "browse", actions)


exchange()
item()
browse()
