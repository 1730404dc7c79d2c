/*
 * Builds the peripheral description as one string: board_svd writes the fixed device header, then
 * goes through the board's devices and hands each entry of a device's register table to
 * write_register. Numbers and access kinds are put into SVD's form by hex and access_name on the
 * way out. Nothing is kept between calls, and reset values come from the tables, not from what the
 * registers hold at the moment.
 */
#include "board/board_svd.h"

#include <cstdio>
#include <sstream>

#include "board/board.h"
#include "core/device.h"

namespace nerk {

namespace {

// `digits` is a minimum, filled with zeros, and does not cut a value: 4 with two digits gives
// 0x04, 0x1000 with one gives 0x1000. `text` has room for up to 13 digits.
std::string hex(uint32_t v, int digits = 8) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, v);
    return text;
}

const char* access_name(Access a) {
    switch (a) {
        case Access::ReadOnly:
            return "read-only";
        case Access::WriteOnly:
            return "write-only";
        // Write1Clear lands here too; write_register tells its clearing apart with
        // modifiedWriteValues.
        default:
            return "read-write";
    }
}

void write_register(std::ostream& out, const Register& r) {
    const unsigned bits = r.width * 8;
    // The mask is cut to the register's width, so a one-byte register with mask 0xFFFFFFFF reports
    // 0xFF. The 32-bit case stands apart because shifting a 32-bit value by 32 is undefined in
    // C++.
    const uint32_t implemented = bits == 32 ? r.mask : r.mask & ((1u << bits) - 1);
    out << "        <register>\n"
        << "          <name>" << r.name << "</name>\n"
        << "          <addressOffset>" << hex(r.offset, 2) << "</addressOffset>\n"
        << "          <size>" << bits << "</size>\n"
        << "          <access>" << access_name(r.access) << "</access>\n"
        << "          <resetValue>" << hex(r.reset & implemented) << "</resetValue>\n"
        << "          <resetMask>" << hex(implemented) << "</resetMask>\n";
    // The SVD schema fixes the order of a register's elements: modifiedWriteValues, readAction and
    // fields come after resetMask, in this order.
    if (r.access == Access::Write1Clear)
        out << "          <modifiedWriteValues>oneToClear</modifiedWriteValues>\n";
    // A read that pops or clears something: a debugger's view must not read it.
    if (r.inspect) out << "          <readAction>modify</readAction>\n";
    if (!r.fields.empty()) {
        out << "          <fields>\n";
        for (const RegisterField& f : r.fields)
            out << "            <field><name>" << f.name << "</name><bitOffset>" << unsigned(f.lsb)
                << "</bitOffset><bitWidth>" << unsigned(f.width) << "</bitWidth></field>\n";
        out << "          </fields>\n";
    }
    out << "        </register>\n";
}

}  // namespace

std::string board_svd(Board& board) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<device schemaVersion=\"1.3\" "
           "xmlns:xs=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xs:noNamespaceSchemaLocation=\"CMSIS-SVD.xsd\">\n"
           "  <vendor>Samsung</vendor>\n"
           "  <name>S3C44B0X</name>\n"
           "  <version>1.0</version>\n"
           "  <description>S3C44B0X (ARM7TDMI) on the S3CEV40 evaluation board: its blocks as "
           "the board model has them</description>\n"
           "  <addressUnitBits>8</addressUnitBits>\n"
           "  <width>32</width>\n"
           "  <size>32</size>\n"
           "  <access>read-write</access>\n"
           "  <resetValue>0x00000000</resetValue>\n"
           "  <resetMask>0xFFFFFFFF</resetMask>\n"
           "  <peripherals>\n";
    for (const Device* d : board.devices()) {
        out << "    <peripheral>\n"
            << "      <name>" << d->name() << "</name>\n"
            << "      <baseAddress>" << hex(d->base()) << "</baseAddress>\n"
            << "      <addressBlock>\n"
            << "        <offset>0x0</offset>\n"
            << "        <size>" << hex(d->size(), 1) << "</size>\n"
            << "        <usage>registers</usage>\n"
            << "      </addressBlock>\n"
            << "      <registers>\n";
        for (const Register& r : d->registers()) write_register(out, r);
        out << "      </registers>\n"
            << "    </peripheral>\n";
    }
    out << "  </peripherals>\n"
           "</device>\n";
    return out.str();
}

}  // namespace nerk
