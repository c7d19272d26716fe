/*
 * Picks the quick-check options out of the argument words and turns them into one scenario for the
 * ordinary scenario runner. The pairs from quick_checks_in keep the order of the command line, and
 * quick_scenario relies on that order for its expectations. It stops at the first bad value with a
 * one-line error.
 */
#include "sim/cli/quick_checks.h"

namespace sim::cli {

using scenario::Step;

bool is_quick_check(const std::string& option) {
    return option == "expect-serial" || option == "fail-serial" || option == "expect-text";
}

std::vector<QuickCheck> quick_checks_in(const std::vector<std::string>& args) {
    std::vector<QuickCheck> out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--")
            break;
        if (a.rfind("--", 0) != 0)
            continue;
        const size_t eq = a.find('=');
        const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        if (!is_quick_check(name))
            continue;
        // The value starts after the first '=', so "--expect-serial=a=b" looks for "a=b". In the
        // two-word form the value is stepped over, so a text that looks like an option is not read
        // as one.
        if (eq != std::string::npos)
            out.push_back({name, a.substr(eq + 1)});
        else if (i + 1 < args.size())
            out.push_back({name, args[++i]});
    }
    return out;
}

std::optional<scenario::Scenario> quick_scenario(const std::vector<QuickCheck>& checks,
                                                 Picoseconds timeout, const run::Setup& setup,
                                                 std::string& error) {
    scenario::Scenario sc;
    sc.file = "boardsim";
    sc.dir = ".";
    sc.name = "command-line checks";
    sc.setup = setup;
    sc.setup.run_for = timeout;
    sc.timeout = timeout;
    std::vector<Step> fails, expects;
    int n = 0;
    for (const auto& c : checks) {
        ++n;
        Step s;
        s.keyword = "--" + c.option;
        // There is no file to point into, so the check's position, counted from 1, serves as its
        // line.
        s.line = n;
        s.text = c.value;
        s.duration = timeout;
        if (c.option == "expect-text") {
            s.kind = Step::Kind::WaitText;
        } else {
            s.kind = c.option == "fail-serial" ? Step::Kind::FailSerial : Step::Kind::WaitSerial;
            // "USART2:ready" waits on USART2 for "ready". In "time: 5" the part before the colon
            // names no port, so the whole text is kept and the port stays the default.
            const size_t colon = c.value.find(':');
            std::string why;
            if (colon != std::string::npos) {
                const std::string head = c.value.substr(0, colon);
                if (const auto port = run::parse_serial_port(head, &why)) {
                    s.port = *port;
                    s.text = c.value.substr(colon + 1);
                } else if (head == "semihosting") {
                    if (!setup.board.semihosting) {
                        error = s.keyword + ": semihosting: needs --semihosting";
                        return std::nullopt;
                    }
                    s.port = run::kSemihostingPort;
                    s.text = c.value.substr(colon + 1);
                }
            }
        }
        if (s.text.empty()) {
            error = s.keyword + ": empty text";
            return std::nullopt;
        }
        (s.kind == Step::Kind::FailSerial ? fails : expects).push_back(std::move(s));
    }
    // The fail texts watch the whole run; the expectations follow in order.
    sc.steps = std::move(fails);
    // Without an expectation nothing would keep the run going while the fail texts watch, so a
    // plain wait fills the whole timeout.
    if (expects.empty()) {
        Step wait;
        wait.kind = Step::Kind::Wait;
        wait.keyword = "--timeout";
        wait.duration = timeout;
        expects.push_back(wait);
    }
    for (auto& s : expects)
        sc.steps.push_back(std::move(s));
    return sc;
}

} // namespace sim::cli
