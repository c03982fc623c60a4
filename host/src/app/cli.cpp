/*
 * Turns the program's arguments into one typed command record, or into an exit status with the
 * text to print. cli_command builds the CLI11 parser, and cli_try_parse names it after the
 * program, refuses some words before CLI11 sees them, runs the parse and has read_back copy the
 * options into the record. Help, version and usage errors come back as a CliExit instead, the
 * first two with status 0 and errors with 2. Options are looked up by their string names, so
 * cli_args and read_back have to agree on them. Only cli_parse prints and ends the process.
 */
#include "app/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace morvik {

namespace {

constexpr const char* kHelpCommand = "help";

// Every option and flag may be given at most once; a second occurrence is a
// usage error rather than "the last one wins".
CLI::Option* once(CLI::Option* opt) { return opt->multi_option_policy(CLI::MultiOptionPolicy::Throw); }

// A default given here is both shown and used: text_of returns it when the option is absent, while
// the option's count stays 0. An empty default means there is none, and such options are read with
// the optional_ helpers so that absence can be told apart.
CLI::Option* add_text(CLI::App& app, const std::string& name, const std::string& value_name,
                      const std::string& default_value, const std::string& help) {
    auto* opt = once(app.add_option(name, help))->type_name(value_name);
    // The help then shows the default beside the value's name: SIZE with a default of 10 reads
    // "SIZE=10".
    if (!default_value.empty()) opt->default_str(default_value)->option_text(value_name + "=" + default_value);
    return opt;
}

CLI::Option* add_flag(CLI::App& app, const std::string& name, const std::string& help) {
    // "--flag=value" is refused for any value but "true"; the pre-scan in
    // `cli_try_parse` refuses that one too, so a flag never takes a value.
    return once(app.add_flag(name, help))->disable_flag_override();
}

void add_host(CLI::App& app) { add_text(app, "--host", "HOST", kDefaultHost, ""); }

// The flags that the scan in cli_try_parse looks for. A flag added to `run` in cli_args belongs
// here too, or its "=true" form gets past that scan.
const char* const kRunFlags[] = {"--dry-run", "--lan", "--phone", "--no-mdns"};

// The usage error's text: the message, then the usage line of the command
// that was being read when the error came (`sub`, or the one the parse chose).
CliExit usage_error(const CLI::App& app, const std::string& bin, const std::string& message,
                    const CLI::App* sub = nullptr) {
    // Without an argument, get_subcommands lists only those the parse has reached. Before the
    // parse it is empty, so a caller that already knows the command has to pass `sub` to get that
    // command's usage line rather than the top one.
    if (!sub && !app.get_subcommands().empty()) sub = app.get_subcommands().front();
    const CLI::App* cmd = sub ? sub : &app;
    std::string name = sub ? bin + " " + sub->get_name() : bin;
    return CliExit{2, "",
                   fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message,
                               CLI::Formatter().make_usage(cmd, name))};
}

// Gives the word from the command line, or the default that was registered with the option.
// get_option throws for a name that `cmd` does not have.
std::string text_of(const CLI::App& cmd, const std::string& name) {
    return cmd.get_option(name)->as<std::string>();
}

// Decides by the count and not by the text, so an option that was left out gives nullopt rather
// than an empty string.
std::optional<std::string> optional_text_of(const CLI::App& cmd, const std::string& name) {
    const CLI::Option* opt = cmd.get_option(name);
    if (opt->count() == 0) return std::nullopt;
    return opt->as<std::string>();
}

// The text is only wrapped as a path; whether anything exists there is not checked.
std::optional<std::filesystem::path> optional_path_of(const CLI::App& cmd, const std::string& name) {
    auto text = optional_text_of(cmd, name);
    if (!text) return std::nullopt;
    return std::filesystem::path(*text);
}

bool flag_of(const CLI::App& cmd, const std::string& name) { return cmd.get_option(name)->count() > 0; }

// The record, read back by id out of a successful parse of `cmd`.
CliCommand read_back(const CLI::App& cmd) {
    // Each name read below must be registered for that same command in cli_args, spelled alike:
    // get_option throws on an unknown one, and cli_try_parse calls this outside its try block.
    const std::string& name = cmd.get_name();
    if (name == "run") {
        Run r;
        r.engine = text_of(cmd, "--engine");
        r.listen = text_of(cmd, "--listen");
        r.deck = optional_path_of(cmd, "--deck");
        r.window = text_of(cmd, "--window");
        r.window_dir = optional_path_of(cmd, "--window-dir");
        r.dry_run = flag_of(cmd, "--dry-run");
        r.lan = flag_of(cmd, "--lan");
        r.phone = flag_of(cmd, "--phone");
        r.lan_listen = text_of(cmd, "--lan-listen");
        r.no_mdns = flag_of(cmd, "--no-mdns");
        r.host_label = optional_text_of(cmd, "--host-label");
        r.data_dir = optional_path_of(cmd, "--data-dir");
        r.export_dir = optional_path_of(cmd, "--export-dir");
        return r;
    }
    if (name == "act") {
        Act a;
        a.verb = text_of(cmd, "verb");
        // The words are taken as typed and in order, with k=v not split here. With no parameters
        // the list is empty.
        a.params = cmd.get_option("params")->results();
        a.host = text_of(cmd, "--host");
        return a;
    }
    if (name == "press") return Press{text_of(cmd, "control"), text_of(cmd, "--host")};
    return main::State{optional_text_of(cmd, "prefix"), text_of(cmd, "--host")};
}

// `help` and `help <subcommand>`: the help of the top command or of that subcommand.
std::expected<Cli, CliExit> help_command(const CLI::App& app, const CLI::App& help, const std::string& bin) {
    // Each outcome of this function is an "unexpected" one, as help leaves no command to run:
    // status 0 with the text for stdout, or a usage error.
    auto topics = help.get_option("COMMAND")->results();
    // `app.help()` would show the chosen subcommand, `help` itself.
    if (topics.empty())
        return std::unexpected(CliExit{0, app.get_formatter()->make_help(&app, bin, CLI::AppFormatMode::Normal), ""});
    if (topics.size() > 1) return std::unexpected(usage_error(app, bin, "help takes one subcommand at the most"));
    for (const CLI::App* sub : app.get_subcommands({})) {
        // `help` is left out as a topic, so "help help" falls through to the unrecognized
        // subcommand error.
        if (sub->get_name() == topics[0] && sub->get_name() != kHelpCommand)
            return std::unexpected(CliExit{0, sub->help(bin), ""});
    }
    return std::unexpected(usage_error(app, bin, fmt::format("unrecognized subcommand '{}'", topics[0])));
}

}  // namespace

CLI::App& cli_args(CLI::App& app) {
    CLI::App* run = app.add_subcommand("run", "Run the host: observe the engine, hold the state picture, serve clients");
    add_text(*run, "--engine", "ENGINE", "ws://127.0.0.1:9001", "Engine WebSocket URL");
    add_text(*run, "--listen", "LISTEN", "127.0.0.1:9002",
             "Loopback listen address for clients. Stage 1 refuses non-loopback");
    add_text(*run, "--deck", "DECK", "", "Deck document to load (enables `press`)");
    add_text(*run, "--window", "WINDOW", "127.0.0.1:9003", "Loopback address for the deck WINDOW (a browser surface)");
    add_text(*run, "--window-dir", "WINDOW_DIR", "",
             "Directory holding the window's static files (the Bench's are in bench/dist beside it). Defaults to "
             "the first window/ holding an index.html of: beside the program, two folders above it (the "
             "repository's, for a build in build/<type>/), the current directory");
    add_flag(*run, "--dry-run", "Log engine commands instead of sending them");
    add_flag(*run, "--lan",
             "OPT-IN: accept paired surfaces from the LAN (TLS :9010). Off by default -- the moment a mixer-control "
             "port leaves loopback, the local network is an attack surface (docs/CONNECTION.md)");
    add_flag(*run, "--phone",
             "PHONE-DEBUG RIG: serve the deck window + surface port to the LAN, gated by a random key baked into a "
             "URL (and its QR). This is the architecture's \"phone in your hand\" milestone -- a browser deck with "
             "no app installed. It is a debug rig: the real phone client pairs over TLS; this trusts anyone holding "
             "the URL");
    add_text(*run, "--lan-listen", "LAN_LISTEN", "0.0.0.0:9010", "LAN listen address (only with --lan)");
    add_flag(*run, "--no-mdns",
             "Do not advertise this host over mDNS. Pairing, the QR and the cached-address path all still work -- "
             "discovery is the optimization, not the mechanism (docs/CONNECTION.md)");
    add_text(*run, "--host-label", "HOST_LABEL", "",
             "Set this PC's name as phones see it, and remember it. Defaults to a fingerprint-derived name; never "
             "the Windows machine or user name, because the mDNS record is public broadcast");
    add_text(*run, "--data-dir", "DATA_DIR", "",
             "Where decks, saved values, identity, pairings and the host label live. Defaults to "
             "$XDG_CONFIG_HOME/morvik-deck (~/.config/morvik-deck)");
    add_text(*run, "--export-dir", "EXPORT_DIR", "",
             "Where the Bench's exports are written. Defaults to this PC's Downloads folder. Test runs pass a "
             "throwaway directory, as with --data-dir");

    CLI::App* act = app.add_subcommand("act", "One-shot: execute a verb through the running host. Params as k=v");
    act->add_option("verb")->required()->type_name("VERB");
    // A lower bound of 0 lets a verb stand alone; the upper bound is the largest CLI11 has for a
    // list.
    act->add_option("params", "Parameters, e.g. ch=0 on=true pos=0.5 voice=deep")
        ->type_name("PARAMS")
        ->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args();
    add_host(*act);

    CLI::App* press = app.add_subcommand("press", "One-shot: fire a deck control's press through the running host");
    press->add_option("control")->required()->type_name("CONTROL");
    add_host(*press);

    CLI::App* state = app.add_subcommand("state", "Print the host's state tree (optionally filtered by key prefix)");
    state->add_option("prefix")->type_name("PREFIX");
    add_host(*state);
    return app;
}

std::unique_ptr<CLI::App> cli_command() {
    auto app = std::make_unique<CLI::App>("Morvik Deck surface host", kProgramName);
    // Only the top command has a version; the subcommands do not inherit it.
    app->set_version_flag("--version", fmt::format("{} {}", kProgramName, kProgramVersion));
    cli_args(*app);
    CLI::App* help = app->add_subcommand(kHelpCommand, "Print this message or the help of the given subcommand");
    help->add_option("COMMAND")->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args();
    // Exactly one subcommand has to be read, which is why cli_try_parse can take the first one
    // after a successful parse without checking.
    app->require_subcommand(1);
    return app;
}

std::expected<Cli, CliExit> cli_try_parse(const std::vector<std::string>& args) {
    auto app = cli_command();
    std::string bin = kProgramName;
    // Usage lines name the program as it was started: "tools/deck" gives "deck". With no
    // arguments, or a path that has no file name, kProgramName stays.
    if (!args.empty()) {
        std::string file = std::filesystem::path(args[0]).filename().string();
        if (!file.empty()) bin = file;
    }
    app->name(bin);

    // No arguments at all: the help, as a usage error.
    if (args.size() <= 1) return std::unexpected(CliExit{2, "", app->help()});

    // A flag takes no value, not even "=true".
    if (args[1] == "run") {
        for (size_t i = 2; i < args.size() && args[i] != "--"; ++i) {
            for (const char* flag : kRunFlags) {
                // The "=" is part of the match, so "--lan=true" is refused while
                // "--lan-listen=..." passes, though it begins with the same letters.
                if (args[i].starts_with(std::string(flag) + "=")) {
                    return std::unexpected(
                        usage_error(*app, bin, fmt::format("unexpected value for the flag {} (a flag takes no value)", flag),
                                    app->get_subcommand("run")));
                }
            }
        }
    }

    // A first word that is no option must name a subcommand.
    if (!args[1].starts_with("-")) {
        bool known = args[1] == kHelpCommand;
        for (const CLI::App* sub : app->get_subcommands({})) known = known || sub->get_name() == args[1];
        if (!known) return std::unexpected(usage_error(*app, bin, fmt::format("unrecognized subcommand '{}'", args[1])));
    }

    // After "--", every word of `act` is one more positional word, even one
    // that looks like an option. CLI11 refuses the mark inside a subcommand,
    // so such words go in under stand-ins and come back after the parse.
    std::vector<std::string> given(args.begin() + 1, args.end());
    std::vector<std::string> held;
    // `given` has at least one word here, as the case of no arguments has returned already.
    if (given[0] == "act") {
        if (auto mark = std::find(given.begin() + 1, given.end(), "--"); mark != given.end()) {
            held.assign(mark + 1, given.end());
            given.erase(mark, given.end());
            for (size_t i = 0; i < held.size(); ++i) given.push_back(fmt::format("\x1f{}\x1f", i));
        }
    }
    auto restore = [&held](std::string& word) {
        if (held.empty() || word.size() < 3 || word.front() != '\x1f' || word.back() != '\x1f') return;
        size_t i = std::strtoul(word.c_str() + 1, nullptr, 10);
        if (i < held.size() && word == fmt::format("\x1f{}\x1f", i)) word = held[i];
    };

    // CLI11 takes the words in reverse order, without the program's path.
    std::vector<std::string> words(given.rbegin(), given.rend());
    try {
        // ExtrasError is itself a ParseError, so its handler has to stay ahead of the general one
        // or it would never run.
        app->parse(std::move(words));
    } catch (const CLI::ExtrasError& e) {
        // CLI11 lists the refused words backwards; name them in the order given.
        const CLI::App* sub = app->get_subcommands().empty() ? nullptr : app->get_subcommands().front();
        // Each CLI11 app keeps the words it could not place itself, so the chosen subcommand is
        // asked first and the top command only when that has none.
        std::vector<std::string> refused = sub ? sub->remaining(false) : std::vector<std::string>{};
        if (refused.empty()) refused = app->remaining(false);
        for (auto& word : refused) restore(word);
        if (refused.empty()) return std::unexpected(usage_error(*app, bin, e.what()));
        return std::unexpected(usage_error(
            *app, bin,
            fmt::format("The following argument{} not expected: {}", refused.size() > 1 ? "s were" : " was",
                        fmt::join(refused, " "))));
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help and --version, with exit code 0. app->exit writes their
        // text into the two streams, so nothing is printed here.
        if (e.get_exit_code() == 0) {
            std::ostringstream out, err;
            app->exit(e, out, err);
            return std::unexpected(CliExit{0, out.str(), err.str()});
        }
        return std::unexpected(usage_error(*app, bin, e.what()));
    }

    const CLI::App* chosen = app->get_subcommands().at(0);
    // This has to come before read_back, which takes a name it does not test for as `state`.
    if (chosen->get_name() == kHelpCommand) return help_command(*app, *chosen, bin);
    CliCommand command = read_back(*chosen);
    if (auto* act = std::get_if<Act>(&command)) {
        restore(act->verb);
        for (auto& p : act->params) restore(p);
    }
    return Cli{std::move(command)};
}

// Returns only when there is a command to run; otherwise it prints the text and ends the process
// with the status.
Cli cli_parse(const std::vector<std::string>& args) {
    auto parsed = cli_try_parse(args);
    if (parsed) return std::move(*parsed);
    const CliExit& exit = parsed.error();
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    // std::_Exit need not flush the stdio buffers, so text still held in them could be lost
    // without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    // The run time's threads are up already; end without running static
    // destructors under them.
    std::_Exit(exit.status);
}

}  // namespace morvik
