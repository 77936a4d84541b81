/*
 * Turns a command line into help text, a configuration dump or an error message, and gives the
 * exit code. Both help texts are rendered first, then a leading "help" or "h" is answered
 * directly; everything else goes through the parser, after which the parsed subcommand or the
 * leftover words decide the outcome.
 */
#include "cmd/orvoctl/app/app.h"

#include <CLI/CLI.hpp>

#include "cmd/orvoctl/app/dump/dump.h"

namespace orvo::cmd::orvoctl::app {

namespace {

class CliApp : public App {
 public:
  explicit CliApp(Context ctx) : ctx_(std::move(ctx)) {}

  Result<int> Run(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) override {
    CLI::App cli;
    // Lets an unknown command past the parser, so that it is reported below as a missing help
    // topic and not as a parse error.
    cli.allow_extras();
    cli.set_help_flag("-h,--help", "show help");
    CLI::App* dumpCmd = cli.add_subcommand("dump", "dump server configuration");
    dumpCmd->allow_extras();  // words after the command are ignored
    CLI::App* helpCmd = cli.add_subcommand("help", "Shows a list of commands or help for one command");
    helpCmd->alias("h");
    helpCmd->allow_extras();

    // Taken before parsing: afterwards help() shows the parsed command's.
    const std::string mainHelp = cli.help();
    const std::string dumpHelp = dumpCmd->help();
    // "help [topic]" is answered here: the parser would take a topic that
    // names a command as that command and run it.
    if (!args.empty() && (args[0] == "help" || args[0] == "h")) {
      const std::string topic = args.size() > 1 ? args[1] : "";
      if (!topic.empty() && topic != "dump" && topic != "help" && topic != "h") {
        std::fprintf(err, "No help topic for '%s'\n", topic.c_str());
        return 3;
      }
      std::fputs((topic == "dump" ? dumpHelp : mainHelp).c_str(), out);
      return 0;
    }
    // CLI11's parse takes the vector in reverse order, with the first argument last.
    std::vector<std::string> rev(args.rbegin(), args.rend());
    try {
      cli.parse(rev);
    } catch (const CLI::CallForHelp&) {
      const std::string& text = dumpCmd->parsed() ? dumpHelp : mainHelp;
      std::fputs(text.c_str(), out);
      return 0;
    } catch (const CLI::ParseError& e) {
      std::fprintf(err, "%s\n", e.what());
      return 3;
    }
    if (dumpCmd->parsed()) {
      ORVO_TRY(dump::Dump(ctx_, dumpCmd, out));
      return 0;
    }
    // Reached when dump was not given: "frobnicate" is left over and gives 3, while an empty
    // command line leaves nothing and gets the main help.
    auto extra = cli.remaining();
    if (!extra.empty()) {
      std::fprintf(err, "No help topic for '%s'\n", extra[0].c_str());
      return 3;
    }
    std::fputs(mainHelp.c_str(), out);
    return 0;
  }

 private:
  Context ctx_;
};

}  // namespace

std::unique_ptr<App> New(const Context& ctx) { return std::make_unique<CliApp>(ctx); }

}  // namespace orvo::cmd::orvoctl::app
