/*
 * Tests parse_action_message, which reads a JSON value into an action message or fills a
 * FieldErrors list, and echo_text, which renders an accepted message as one line. It also tests
 * describe_errors, which joins the errors into one summary line. Accepted cases check that the
 * echo shows type, action, enabled as True or False, and frequency as None when it is absent or
 * null. Rejected cases check each fault's error type in order, so a change to one field's check
 * shows up as a changed list.
 */
#include "dashboard/action_messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace rigd::dashboard {
namespace {

using test_support::parse_json;

// An input message and the part of its echo after the fixed "Received and processed message: "
// prefix.
struct Accepted {
    const char* message;
    const char* echo;
};

TEST(DashboardActionMessages, AcceptedMessagesEchoTypeActionEnabledAndFrequency) {
    // Unknown keys such as extra are ignored, a frequency written as the string "3" is read as 3,
    // and uuid and timestamp are accepted in more than one written form.
    const std::vector<Accepted> cases = {
        {R"({"type":"ACTION","action":"DASHBOARD_DATA_FLOW","enabled":true,"frequency":2})",
         "ACTION - DASHBOARD_DATA_FLOW - True - 2"},
        {R"({"type":"ACTION","action":"DASHBOARD_DATA_FLOW","enabled":false})",
         "ACTION - DASHBOARD_DATA_FLOW - False - None"},
        {R"({"type":"ACTION","action":"TRAININGLOSS_DATA_FLOW","enabled":true,"frequency":null})",
         "ACTION - TRAININGLOSS_DATA_FLOW - True - None"},
        {R"({"type":"ACTION","action":"REBOOT","enabled":true,"frequency":5,"extra":1})", "ACTION - REBOOT - True - 5"},
        // Another known type reads fine (and is then ignored by the endpoint).
        {R"({"type":"DASHBOARD","action":"x","enabled":false})", "DASHBOARD - x - False - None"},
        {R"({"uuid":"5f0c7a4e-2b1d-4c3a-9e8f-0a1b2c3d4e5f","timestamp":"2025-04-01T09:30:15.123456",)"
         R"("type":"ACTION","action":"DASHBOARD_DATA_FLOW","enabled":true,"frequency":1})",
         "ACTION - DASHBOARD_DATA_FLOW - True - 1"},
        {R"({"uuid":"{5F0C7A4E2B1D4C3A9E8F0A1B2C3D4E5F}","timestamp":"2025-04-01 09:30+02:00",)"
         R"("type":"ACTION","action":"A","enabled":true,"frequency":"3"})",
         "ACTION - A - True - 3"},
    };
    for (const auto& c : cases) {
        http::FieldErrors errors;
        const auto message = parse_action_message(parse_json(c.message), errors);
        // ASSERT skips the echo check for a rejected case and prints the collected errors.
        ASSERT_TRUE(message.has_value()) << c.message << "\n" << describe_errors(errors);
        EXPECT_EQ(echo_text(*message), std::string("Received and processed message: ") + c.echo) << c.message;
    }
}

struct Rejected {
    const char* message;
    std::vector<std::string> types;  // the field error types, in order
};

TEST(DashboardActionMessages, InvalidMessagesNameEveryFault) {
    // One message can hold several faults: missing type and enabled give two missing errors. A
    // non-object gives model_attributes_type, a null uuid gives string_type rather than missing,
    // and a frequency of 2.5 gives int_from_float.
    const std::vector<Rejected> cases = {
        {R"({"type":"NOTIFY","action":"DASHBOARD_DATA_FLOW","enabled":true})", {"enum"}},
        {R"({"type":"ACTION","enabled":true})", {"missing"}},
        {R"({"action":"DASHBOARD_DATA_FLOW"})", {"missing", "missing"}},
        {R"({"type":"ACTION","action":"A","enabled":"sometimes"})", {"bool_type"}},
        {R"({"type":"ACTION","action":"A","enabled":true,"frequency":2.5})", {"int_from_float"}},
        {R"({"type":"ACTION","action":7,"enabled":true})", {"string_type"}},
        {R"(["ACTION"])", {"model_attributes_type"}},
        {R"("ACTION")", {"model_attributes_type"}},
        {R"({"uuid":"5f0c7a4e-2b1d-1c3a-9e8f-0a1b2c3d4e5f","type":"ACTION","action":"A","enabled":true})",
         {"uuid_version"}},
        {R"({"uuid":"not-a-uuid","type":"ACTION","action":"A","enabled":true})", {"uuid_version"}},
        {R"({"uuid":null,"type":"ACTION","action":"A","enabled":true})", {"string_type"}},
        {R"({"timestamp":"yesterday","type":"ACTION","action":"A","enabled":true})", {"datetime_from_date_parsing"}},
        {R"({"timestamp":"2025-02-30T10:00:00","type":"ACTION","action":"A","enabled":true})",
         {"datetime_from_date_parsing"}},
        {R"({"timestamp":"2025-04-01T24:00:00","type":"ACTION","action":"A","enabled":true})",
         {"datetime_from_date_parsing"}},
    };
    for (const auto& c : cases) {
        http::FieldErrors errors;
        EXPECT_FALSE(parse_action_message(parse_json(c.message), errors).has_value()) << c.message;
        std::vector<std::string> types;
        for (const auto& error : errors) types.push_back(error.type);
        EXPECT_EQ(types, c.types) << c.message;
    }
}

TEST(DashboardActionMessages, ErrorDescriptionIsOneLineNamingFieldAndInput) {
    http::FieldErrors errors;
    parse_action_message(parse_json(R"({"type":"NOTIFY","enabled":[]})"), errors);

    // Three faults give three errors, listed type, action, enabled, and each shows its input; for
    // a missing field that input is the whole message.
    EXPECT_EQ(describe_errors(errors),
              "3 validation errors for ActionMessageDTO: "
              "type: Input should be 'DASHBOARD', 'TRAININGLOG', 'ACTION' or 'TRAININGLOSS' "
              "[type=enum, input_value=\"NOTIFY\"]; "
              "action: Field required [type=missing, input_value={\"type\":\"NOTIFY\",\"enabled\":[]}]; "
              "enabled: Input should be a valid boolean [type=bool_type, input_value=[]]");
}

}  // namespace
}  // namespace rigd::dashboard
