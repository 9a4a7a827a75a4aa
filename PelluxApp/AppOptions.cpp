/*
 * Turns pellux-app's argument list into an AppOptions and throws UsageError for anything it cannot
 * follow. Options are read one by one from an OptionReader. At most one option may pick a command,
 * while --virtual-display, --panel and --no-panel only adjust the result. The checks that tie
 * options together run once the whole list has been read, so the order of options on the command
 * line does not change the outcome. helpText gives the matching usage text.
 */
#include "AppOptions.hpp"

#include "foundation/OptionReader.hpp"

namespace pellux {

AppOptions AppOptions::parse(const std::vector<std::string>& args) {
    AppOptions options;
    std::optional<std::string> command; // the option that chose a command other than run
    // Kept apart from options.panel, which already holds the default address before anything is
    // read: only these two flags tell whether the user named the panel at all.
    bool panelGiven = false;
    bool noPanel = false;
    // Records the command an option asks for, keeping the spelling typed (e.g. "-h") for messages;
    // a second command throws, so "--once --open" fails with "--open cannot be combined with
    // --once".
    const auto choose = [&](const std::string& name, Command chosen) {
        if (command) throw UsageError(name + " cannot be combined with " + *command);
        command = name;
        options.command = chosen;
    };
    OptionReader<UsageError> reader(args);
    while (reader.next()) {
        const std::string& name = reader.name();
        if (name == "--help" || name == "-h") {
            reader.noValue();
            choose(name, Command::help);
        } else if (name == "--once") {
            reader.noValue();
            choose(name, Command::once);
        } else if (name == "--install-hook") {
            reader.noValue();
            choose(name, Command::installHook);
        } else if (name == "--uninstall-hook") {
            reader.noValue();
            choose(name, Command::uninstallHook);
        } else if (name == "--panel-url") {
            reader.noValue();
            choose(name, Command::panelURL);
        } else if (name == "--open") {
            reader.noValue();
            choose(name, Command::openPanel);
        } else if (name == "--status-stream") {
            reader.noValue();
            choose(name, Command::statusStream);
        } else if (name == "--export-stream") {
            reader.noValue();
            choose(name, Command::exportStream);
        } else if (name == "--virtual-display") {
            // A later --virtual-display overwrites an earlier one; an empty value is refused
            // because the empty string is what the field uses for no virtual display.
            options.virtualDisplay = reader.value();
            if (options.virtualDisplay.empty()) throw UsageError("--virtual-display needs a serial port");
        } else if (name == "--panel") {
            const std::string text = reader.value();
            // A value that does not parse and a host that is not loopback each get their own
            // message, so the user sees which one is wrong.
            const auto address = ListenAddress::parse(text);
            if (!address) throw UsageError("--panel: not an address: \"" + text + "\" (give HOST:PORT)");
            if (!address->isLoopback())
                throw UsageError("--panel: " + address->host +
                                 " is reachable from the network; the panel listens on 127.0.0.1, ::1 or "
                                 "localhost only");
            // A repeated --panel overwrites the address, and the last one given is used.
            options.panel = *address;
            // The access rules compare the Host header with this address.
            if (options.panel->host == "localhost") options.panel->host = "127.0.0.1";
            // The field tells the panel commands whether to look for a running engine's panel
            // first; the local flag feeds the combination checks below.
            options.panelGiven = panelGiven = true;
        } else if (name == "--no-panel") {
            reader.noValue();
            noPanel = true;
        } else {
            throw UsageError("unknown option: " + name);
        }
    }
    // Checked before the reset below, so giving both fails whichever comes first.
    if (panelGiven && noPanel) throw UsageError("--panel and --no-panel contradict each other");
    // Without --panel or --no-panel, the default address stays, so a plain run serves the panel.
    if (noPanel) options.panel.reset();
    const bool panelCommand = options.command == Command::panelURL || options.command == Command::openPanel;
    // The panel can only be empty here after --no-panel; command is set whenever panelCommand is
    // true, so the dereference names the option typed.
    if (!options.panel && panelCommand) throw UsageError(*command + " needs the panel");
    if (!options.virtualDisplay.empty() && options.command != Command::run)
        throw UsageError("--virtual-display is only used when the engine runs");
    // With no command option, --panel and --no-panel are accepted; with --once or --install-hook,
    // for example, they fail. command != run means choose ran, so command is set.
    if ((panelGiven || noPanel) && options.command != Command::run && !panelCommand)
        throw UsageError(*command + " does not use the panel");
    return options;
}

// A fixed text that nothing in parse generates; an option added to parse needs its own line here.
std::string AppOptions::helpText() {
    return "usage: pellux-app [--virtual-display PORT] [--panel HOST:PORT | --no-panel]\n"
           "       pellux-app --panel-url | --open [--panel HOST:PORT]\n"
           "       pellux-app --once | --status-stream | --export-stream\n"
           "       pellux-app --install-hook | --uninstall-hook\n"
           "       pellux-app --help\n"
           "\n"
           "Runs the Pellux engine in the foreground: it polls Claude Code's session\n"
           "records and Codex's logs, keeps the usage history and the cost ledger,\n"
           "forecasts when limits run out, and feeds the display over USB or Wi-Fi.\n"
           "It serves its control panel, a web page for your browser, on\n"
           "http://127.0.0.1:8788/ and prints the link to open it (with its access\n"
           "token) at start; `pellux-app --open` opens it later.\n"
           "\n"
           "  (no option)  run until SIGTERM or SIGINT; log to <home>/bridge.log;\n"
           "               reload <home>/config.json when it changes; write the\n"
           "               headline for status bars to <home>/status.json; show\n"
           "               alerts with notify-send when it is installed\n"
           "  --panel HOST:PORT\n"
           "               serve the control panel there instead (loopback\n"
           "               addresses only: 127.0.0.1, ::1 or localhost); with\n"
           "               --panel-url or --open, the panel to link to instead of\n"
           "               the one the running engine serves\n"
           "  --no-panel   run without the control panel\n"
           "  --panel-url  print the panel's link with its access token; keep it\n"
           "               secret: it opens the panel until the token is replaced\n"
           "  --open       open the running panel in the browser (xdg-open) with a\n"
           "               link that is good for one visit within a minute\n"
           "  --once       poll the enabled sources once and print the display\n"
           "               document as one JSON line, without pushing it\n"
           "  --status-stream\n"
           "               print the headline as one JSON line at start and another\n"
           "               on every change of <home>/status.json, for waybar's and\n"
           "               polybar's continuous exec; ends when its output is closed\n"
           "  --export-stream\n"
           "               print this machine's usage (session records, Codex logs,\n"
           "               received metrics) as JSON lines, then every change, for\n"
           "               another Pellux to read over ssh; reads only, needs no\n"
           "               engine; ends when its output is closed, on SIGHUP,\n"
           "               SIGTERM or SIGINT\n"
           "  --virtual-display PORT\n"
           "               also feed the virtual display (pellux-display) on that\n"
           "               serial port, for this run only; a real board is preferred;\n"
           "               once the virtual display is paired for Wi-Fi (its address\n"
           "               is on this computer) and transport is \"wifi\", Wi-Fi is\n"
           "               used instead; Claude Code's settings are left as they are\n"
           "  --install-hook\n"
           "               put `pellux statusline` (installed beside this program)\n"
           "               into Claude Code's settings, keeping your status line\n"
           "  --uninstall-hook\n"
           "               remove it again and restore what was there\n"
           "  --help       print this text\n"
           "\n"
           "The home is ~/.pellux, or PELLUX_HOME; the panel's token is in\n"
           "<home>/panel_token. Claude Code's directory is ~/.claude or\n"
           "CLAUDE_CONFIG_DIR; Codex's is ~/.codex or CODEX_HOME.\n";
}

} // namespace pellux
