// help [command] and completion <shell>.
#include <iostream>
#include <sstream>

#include "cli/cli.h"
#include "platform/log.h"
#include "util/strings.h"

namespace cli {

namespace {

std::vector<std::string> VisibleSubcommands(const CLI::App* app) {
  std::vector<std::string> out;
  // An empty group marks a hidden command such as autotest, so it is not offered for completion.
  for (const CLI::App* s : app->get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); }))
    out.push_back(s->get_name());
  return out;
}

std::vector<std::string> FlagNames(const CLI::App* app) {
  std::vector<std::string> out;
  // Walks up to the root, so a command's own flags come first and those of its ancestors follow.
  // Positional options have neither long nor short names and add nothing.
  for (const CLI::App* a = app; a; a = a->get_parent()) {
    for (const CLI::Option* o : a->get_options()) {
      for (auto& l : o->get_lnames()) out.push_back("--" + l);
      for (auto& s : o->get_snames()) out.push_back("-" + s);
    }
  }
  return out;
}

// One case arm per command path, listing its sub-commands and flags.
void BashCases(const CLI::App* app, const std::string& path, std::ostream& os) {
  auto subs = VisibleSubcommands(app);
  auto flags = FlagNames(app);
  os << "    \"" << path << "\") words=\"" << util::Join(subs, " ") << " " << util::Join(flags, " ")
     << "\" ;;\n";
  for (const CLI::App* s : app->get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); })) {
    // The path must match what the generated function assembles from the typed words: names joined
    // by single spaces. The root has the empty path, a command a gets "a", and its sub-command b
    // gets "a b".
    BashCases(s, path.empty() ? s->get_name() : path + " " + s->get_name(), os);
  }
}

std::string BashScript(const CLI::App& root) {
  std::ostringstream os;
  // The loop skips the program name and the word under the cursor, and drops words that start with
  // a dash. For "vexo backup --pp", COMP_CWORD is 2, so only "backup" is read; path becomes
  // "backup" and "--pp" is matched against that arm's words.
  os << "# bash completion for vexo\n_vexo() {\n  local cur path w words\n  "
        "cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
     << "  path=\"\"\n  for w in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
     << "    case \"$w\" in -*) ;; *) path=\"${path:+$path }$w\" ;; esac\n  done\n  case \"$path\" in\n";
  BashCases(&root, "", os);
  // The catch-all arm has to follow the generated ones, since case takes the first match; an
  // unknown path offers nothing.
  os << "    *) words=\"\" ;;\n  esac\n  COMPREPLY=( $(compgen -W \"$words\" -- \"$cur\") )\n}\ncomplete -F "
        "_vexo vexo\n";
  return os.str();
}

std::string FishScript(const CLI::App& root) {
  std::ostringstream os;
  os << "# fish completion for vexo\n";
  // Only first-level commands are listed, each offered while no sub-command has been typed.
  for (auto& name : VisibleSubcommands(&root)) {
    const CLI::App* s = root.get_subcommand(name);
    // The description sits in single quotes, where fish reads \' as a literal quote; unescaped, an
    // apostrophe would end the string early.
    os << "complete -c vexo -n '__fish_use_subcommand' -a " << name << " -d '"
       << util::ReplaceAll(s->get_description(), "'", "\\'") << "'\n";
  }
  // These lines carry no condition, so fish offers the root's long flags after any sub-command
  // too.
  for (const CLI::Option* o : root.get_options())
    for (auto& l : o->get_lnames()) os << "complete -c vexo -l " << l << "\n";
  return os.str();
}

}  // namespace

void RegisterHelpCommands(Context& ctx) {
  ctx.Add("completion", "Generate the autocompletion script for the specified shell", Arity::Exactly(1),
          [](Context& c, const std::vector<std::string>& a) {
            if (a[0] == "bash") {
              std::cout << BashScript(c.root);
            } else if (a[0] == "zsh") {
              // bashcompinit gives zsh the complete builtin that the bash script calls on its last
              // line, so it must run first.
              std::cout << "# zsh completion for vexo\nautoload -U +X bashcompinit && bashcompinit\n"
                        << BashScript(c.root);
            } else if (a[0] == "fish") {
              std::cout << FishScript(c.root);
            } else {
              std::cout << "Error: unsupported shell \"" << a[0] << "\" (bash, zsh, fish)\n";
            }
          });
  ctx.Add("help", "Help about any command", Arity::Any(), [](Context& c, const std::vector<std::string>& a) {
    // With no arguments the loop is skipped and the root's help is printed.
    const CLI::App* target = &c.root;
    for (auto& name : a) {
      // Each name is looked up among the direct sub-commands of the one before, so "help a b"
      // prints the help of b under a.
      const CLI::App* next = FindSubcommand(target, name);
      if (!next) {
        std::cout << "Unknown help topic " << util::BracketList(a) << "\n";
        // One unknown name discards the part already matched: the message lists all the arguments
        // and the root's help follows. Without the break, the remaining names would be looked up
        // from the root.
        target = &c.root;
        break;
      }
      target = next;
    }
    std::cout << HelpText(target) << std::flush;
  });
}

}  // namespace cli
