/*
 * Builds the command line with CLI11: a global --home at each level, one subcommand per action
 * with its positionals and checks, and a nested key group. parse_cli fills a Values struct, then
 * turns it either into a Cli holding the chosen command or into an exit code when parsing ends
 * early. The code is 0 after help or version, and 2 after a parse error, an unknown help topic or
 * a bare key. The help subcommands are handled after parsing, so usage lines name the full
 * command.
 */
#include "cli/definition.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>

#include "version.hpp"

namespace bc::cli {

namespace {

constexpr const char* kAbout =
    "brindlecast: click a person or a part of them, drag, and get a video of it moving or stretching";
constexpr const char* kHomeHelp =
    "The folder for models, the runtime, settings and logs (default: the OS app-data folder; or $BRINDLECAST_HOME)";

// What the parser fills; turned into `Cli` once parsing succeeded.
struct Values {
    std::string home;
    // Holds every level's --home option, since each subcommand adds its own; any one of them given
    // sets the home.
    std::vector<CLI::Option*> home_options;
    std::uint16_t port = 0;
    // Kept to tell a --port given as 0 from one not given at all, which port alone cannot show.
    CLI::Option* port_option = nullptr;
    std::string host;
    CLI::Option* host_option = nullptr;
    bool no_browser = false;
    // Several subcommands share these fields (model for four of them, key_name for two); only the
    // parsed subcommand's fields are read.
    std::string model, repo, role, name, path, what, action, key_name;
    // Kept so that ModelsDir::path is set only when a folder was given.
    CLI::Option* path_option = nullptr;
};

// Help headings: options beside the parser's own -h, and the arguments.
constexpr const char* kOptions = "Options";
// Also used as the formatter's label for positionals, so positionals and these arguments land
// under one heading.
constexpr const char* kArguments = "Arguments";

// --home is global: accepted before the subcommand and after it, at every level.
void add_home(CLI::App& app, Values& v) {
    v.home_options.push_back(app.add_option("--home", v.home, kHomeHelp)->type_name("HOME")->group(kOptions));
}

CLI::App* add_sub(CLI::App& app, Values& v, const char* name, const char* about) {
    // Each subcommand adds --home again, so it parses after the subcommand name; sub-subcommands
    // made from it through add_sub get it too.
    CLI::App* sub = app.add_subcommand(name, about);
    add_home(*sub, v);
    return sub;
}

void add_model_positional(CLI::App* sub, Values& v) {
    // required makes parsing fail without a model, which parse_cli turns into exit code 2.
    sub->add_option("model", v.model, "A model's id, as `brindlecast models` lists them (e.g. sam2.1-small)")
        ->required()->type_name("MODEL")->group(kArguments);
}

// The parser's own `help` subcommand: help of the command, or of a named subcommand.
void add_help_subcommand(CLI::App& app) {
    CLI::App* help = app.add_subcommand("help", "Print this help, or the help of the given subcommand");
    // Optional: with no command given, help_for shows the parent's own help.
    help->add_option("command", "The subcommand to explain")->group(kArguments);
}

// A port is a whole number within 16 bits; said before the parser's own
// "Could not convert".
const CLI::Validator kPortRule(
    [](std::string& text) -> std::string {
        // Allowing at most five digits keeps stoul from overflowing and throwing, and the range
        // check then rejects values such as 70000. For example, "7542" passes, "-1" and "80a" fail
        // the digit test, and "99999" fails the range.
        const bool digits = !text.empty() && text.size() <= 5 &&
                            std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits && std::stoul(text) <= 65535) return {};
        return "give the port as a whole number from 0 to 65535, like 7542 (0: any free port)";
    },
    "", "port");

}  // namespace

ParseOutcome parse_cli(const std::vector<std::string>& args) {
    Values v;
    CLI::App app{kAbout, "brindlecast"};
    // Shared with every subcommand made after this.
    app.get_formatter()->label("Positionals", kArguments);
    app.set_version_flag("-V,--version", std::string(kAppName) + " " + kVersionText);
    // Zero or one subcommand: a bare brindlecast parses, and then none of the branches below sets
    // cli.command.
    app.require_subcommand(0, 1);
    add_home(app, v);

    CLI::App* serve = add_sub(app, v, "serve", "Run the server: the page and API, the render queue and the Python runtime");
    v.port_option = serve->add_option("--port", v.port,
                                      "The port to listen on (default: the settings' port, 7542; 0: any free port)")
                        ->type_name("PORT")->group(kOptions)->check(kPortRule);
    // No check is attached, so any host text is accepted here.
    v.host_option = serve->add_option("--host", v.host,
                                      "127.0.0.1 (default: this computer only) or 0.0.0.0 (also the local network; "
                                      "others need an access key)")
                        ->type_name("HOST")->group(kOptions);
    serve->add_flag("--no-browser", v.no_browser, "Do not open the page in a browser")->group(kOptions);
    CLI::App* status = add_sub(app, v, "status", "Is the server running? Its address, build and queue");
    CLI::App* stop = add_sub(app, v, "stop", "Stop the server (and the Python runtime and internet link with it)");
    CLI::App* restart = add_sub(app, v, "restart", "Restart the server");
    CLI::App* ready = add_sub(app, v, "ready",
                              "Everything at once: the Python runtime and a model for each job (video, picture, "
                              "understanding, selection)");
    CLI::App* models = add_sub(app, v, "models", "The models brindlecast can use");
    CLI::App* install = add_sub(app, v, "install",
                                "Download a model from Hugging Face (resumes; every large file checked against its SHA-256)");
    add_model_positional(install, v);
    CLI::App* reinstall = add_sub(app, v, "reinstall",
                                  "Check every file of a model and download again what is damaged, or newer at its maker");
    add_model_positional(reinstall, v);
    CLI::App* remove = add_sub(app, v, "remove", "Delete a downloaded model");
    add_model_positional(remove, v);
    CLI::App* use = add_sub(app, v, "use", "Use this (installed) model for its job");
    add_model_positional(use, v);
    CLI::App* add_model = add_sub(app, v, "add-model",
                                  "Add a model of your own from Hugging Face (owner/name) for a job: video, image or director");
    add_model->add_option("repo", v.repo, "The model's Hugging Face repository, owner/name")
        ->required()->type_name("REPO")->group(kArguments);
    // IsMember turns any other role into a parse error, and so into exit code 2.
    add_model->add_option("role", v.role, "Its job: video, image or director")
        ->required()->type_name("ROLE")->group(kArguments)->check(CLI::IsMember({"video", "image", "director"}));
    add_model->add_option("--name", v.name, "The name shown for it (default: the repository's)")
        ->type_name("NAME")->group(kOptions);
    CLI::App* space = add_sub(app, v, "space", "What takes disk space");
    CLI::App* models_dir = add_sub(app, v, "models-dir",
                                   "Where the models are; with a folder (an external drive, say): move them there (stop "
                                   "the server first)");
    // Not required: models-dir alone leaves path_option's count at 0.
    v.path_option = models_dir->add_option("path", v.path, "The folder to move the models to, as a full path")
                        ->type_name("PATH")->group(kArguments);
    CLI::App* clean = add_sub(app, v, "clean",
                              "Free disk space: partial (unfinished downloads), cache (Python downloads), uploads, "
                              "runtime, unused (models not in use)");
    clean->add_option("what", v.what, "One of partial, cache, uploads, runtime, unused")
        ->required()->type_name("WHAT")->group(kArguments)
        ->check(CLI::IsMember({"partial", "cache", "uploads", "runtime", "unused"}));
    CLI::App* setup = add_sub(app, v, "setup",
                              "Set up the Python runtime (a venv with PyTorch, diffusers and SAM 2); safe to run again");
    CLI::App* link = add_sub(app, v, "link",
                             "Internet access: `link on` prints an https address and an access key; `link off` ends it");
    link->add_option("action", v.action, "on, off or status")
        ->required()->type_name("ACTION")->group(kArguments)
        ->check(CLI::IsMember({"on", "off", "status"}));
    CLI::App* key = add_sub(app, v, "key", "Access keys for people opening the page from another device");
    // key takes at most one subcommand; with none it still parses, and the check at the end prints
    // its help with code 2.
    key->require_subcommand(0, 1);
    CLI::App* key_new =
        add_sub(*key, v, "new", "Make a key for a person or device; prints it and how the other device uses it");
    key_new->add_option("name", v.key_name, "Who or what the key is for (e.g. phone): 1-40 letters, digits, - or _")
        ->required()->type_name("NAME")->group(kArguments);
    CLI::App* key_list = add_sub(*key, v, "list", "The keys' names and when they were made (never the keys)");
    CLI::App* key_remove = add_sub(*key, v, "remove", "Remove a key: whoever holds it can no longer open the page");
    key_remove->add_option("name", v.key_name, "The key's name, as `brindlecast key list` shows it")
        ->required()->type_name("NAME")->group(kArguments);
    add_help_subcommand(*key);
    // The top level and key each get their own help subcommand, and help_for checks each
    // separately.
    add_help_subcommand(app);

    // The pointers borrow from args, which outlives the parse.
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    try {
        // CLI11 reports help, version and errors by exceptions; app.exit prints the message, its
        // return value is ignored and the exit code is chosen here.
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp& e) {
        app.exit(e);
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion& e) {
        app.exit(e);
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        return {std::nullopt, 2};
    }

    // Usage lines name the whole command, "brindlecast key new" and so on.
    auto help_for = [](CLI::App& parent, const std::string& full_name) -> std::optional<ParseOutcome> {
        // Returns nullopt when this level's help was not used, so parsing goes on; otherwise it
        // prints help and returns the exit code.
        CLI::App* help = parent.get_subcommand("help");
        if (!help->parsed()) return std::nullopt;
        CLI::App* shown = &parent;
        if (CLI::Option* o = help->get_option("command"); o->count() > 0) {
            try {
                // get_subcommand throws OptionNotFound for an unknown name; for example,
                // brindlecast help foo prints "no such subcommand: foo" and ends with code 2.
                shown = parent.get_subcommand(o->as<std::string>());
            } catch (const CLI::OptionNotFound&) {
                std::cerr << "no such subcommand: " << o->as<std::string>() << "\n";
                return ParseOutcome{std::nullopt, 2};
            }
        }
        // The parent's own help straight from the formatter: App::help would
        // hand over to the parsed `help` subcommand.
        if (shown == &parent)
            std::cout << parent.get_formatter()->make_help(&parent, full_name, CLI::AppFormatMode::Normal);
        else
            std::cout << shown->help(full_name);
        return ParseOutcome{std::nullopt, 0};
    };
    if (auto h = help_for(app, "brindlecast")) return *h;
    // brindlecast key help new is caught here, and its usage line then reads brindlecast key new.
    if (auto h = help_for(*key, "brindlecast key")) return *h;

    Cli cli;
    // All these options write the one v.home, so the value parsed last is the one used.
    for (CLI::Option* o : v.home_options)
        if (o->count() > 0) cli.home = std::filesystem::path(v.home);

    // At most one branch matches, because each level allows at most one subcommand.
    if (serve->parsed()) {
        Serve s;
        // s.port and s.host are assigned only when the option appeared, so a given port 0 still
        // counts.
        if (v.port_option->count() > 0) s.port = v.port;
        if (v.host_option->count() > 0) s.host = v.host;
        s.no_browser = v.no_browser;
        cli.command = s;
    } else if (status->parsed()) cli.command = Status{};
    else if (stop->parsed()) cli.command = Stop{};
    else if (restart->parsed()) cli.command = Restart{};
    else if (ready->parsed()) cli.command = Ready{};
    else if (models->parsed()) cli.command = Models{};
    else if (install->parsed()) cli.command = Install{v.model};
    else if (reinstall->parsed()) cli.command = Reinstall{v.model};
    else if (remove->parsed()) cli.command = Remove{v.model};
    else if (use->parsed()) cli.command = Use{v.model};
    else if (add_model->parsed()) cli.command = AddModel{v.repo, v.role, v.name};
    else if (space->parsed()) cli.command = Space{};
    else if (models_dir->parsed()) {
        ModelsDir m;
        if (v.path_option->count() > 0) m.path = v.path;
        cli.command = m;
    } else if (clean->parsed()) cli.command = Clean{v.what};
    else if (setup->parsed()) cli.command = Setup{};
    else if (link->parsed()) cli.command = Link{v.action};
    else if (key->parsed()) {
        // key_name was filled by whichever of new or remove was parsed.
        if (key_new->parsed()) cli.command = Key{KeyNew{v.key_name}};
        else if (key_list->parsed()) cli.command = Key{KeyList{}};
        else if (key_remove->parsed()) cli.command = Key{KeyRemove{v.key_name}};
        else {
            // `key` needs one of its subcommands; alone it shows its help.
            std::cerr << key->help("brindlecast");
            return {std::nullopt, 2};
        }
    }
    return {cli, 0};
}

}  // namespace bc::cli
