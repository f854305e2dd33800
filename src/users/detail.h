#pragma once
// Pieces the users files share; not for other subsystems.
#include <cstdint>
#include <string>
#include <string_view>

#include "gate/module.h"
#include "host/config/settings.h"
#include "host/store/models.h"
#include "users/users.h"

namespace users::detail {

// The DEBUG setting tested for truth.
bool debug_on(const host::Settings& settings);

// A result text: the format's text and the employee's display text, cut to
// 30 characters.
std::string result_text(std::string_view prefix, const host::Employee& emp);

// A required item of a record; KeyError naming it when missing.
const std::string& field(const host::TextDict& flds, std::string_view key);

// An item bound for an integer column, read as an integer; ValueError
// naming it otherwise (the column would keep a text no reader can read).
using host::integer_field;

// The user record as the employee a lookup may create from it: its name
// (read as the merge reads it) and its card.
host::Employee sent_employee(const host::Settings& settings, const host::TextDict& flds);

// The record kinds that continue past the employee lookup.
LineResult fingerprint_line(const gate::Module& m, host::Terminal& device, const host::TextDict& flds,
                            const host::Employee& emp);
// "FACE" and "FVEIN".
LineResult face_line(const gate::Module& m, host::Terminal& device, std::string_view kind,
                     const host::TextDict& flds, const host::Employee& emp);
LineResult biodata_line(const gate::Module& m, host::Terminal& device, const host::TextDict& flds,
                        const host::Employee& emp, bool new_record);
LineResult userpic_line(const gate::Module& m, host::Terminal& device, const host::TextDict& flds);
LineResult biophoto_line(const gate::Module& m, host::Terminal& device, const host::TextDict& flds,
                         const host::Employee& emp);

}  // namespace users::detail
