/*
 * Checks and parses the program's arguments with CLI11, and lays out the help text.
 * parse_command_line first runs check_values over the arguments of the command it finds, then
 * hands everything to CLI11 and turns each parse exception into text on one of the two streams
 * plus an exit status; an empty result means a command was chosen and the caller should go on.
 * extras_message depends on the state a failed parse leaves in the app, so it makes sense only
 * after that parse. HelpFormatter builds usage lines and two-column lists from the same option
 * helpers the error messages use.
 */
#include "commands/command_line.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <utility>

#include "output/safe_text.h"

namespace tool {
namespace {

constexpr std::size_t line_width = 80;

// A flag expects a minimum of zero values, so it fails this test, as does an option whose value
// may be left out.
bool is_value_option(const CLI::Option* o) {
  return o->nonpositional() && o->get_expected_min() > 0;
}

// The left column of an option: "--module" or "SCENE".
std::string option_label(const CLI::Option* o) {
  return o->nonpositional() ? o->get_name(false, false) : o->get_name(true, false);
}

// A value option carries its type name inside the brackets, as in "[--json FILE]"; a flag stands
// alone, as in "[--quiet]".
std::string usage_word(const CLI::Option* o) {
  if (!o->nonpositional()) return "[" + o->get_name(true, false) + "]";
  std::string word = "[" + option_label(o);
  if (is_value_option(o)) word += " " + o->get_type_name();
  return word + "]";
}

// `words` after `lead`, wrapped at the line width under the first word.
std::string wrapped(const std::string& lead, const std::vector<std::string>& words) {
  std::string out = lead;
  std::size_t column = lead.size();
  const std::string indent(lead.size() + 1, ' ');
  for (const std::string& w : words) {
    // The first test keeps the first word on the lead's line however long it is. At column 70 a
    // word of 9 characters still fits (70 + 1 + 9 = 80), while one of 10 starts a new line.
    if (column > lead.size() && column + 1 + w.size() > line_width) {
      out += "\n" + indent;
      column = indent.size();
    } else if (column > 0) {
      out += ' ';
      ++column;
    }
    out += w;
    column += w.size();
  }
  return out + "\n";
}

// Two columns: the label, then its text with continuation lines under it.
std::string columns(const std::vector<std::pair<std::string, std::string>>& rows) {
  // The label column is at least 10 wide and leaves two spaces after the longest label. With
  // "--json" alone, the label gets 4 spaces of padding and text starts after 12 characters,
  // counting the two leading spaces.
  std::size_t width = 10;
  for (const auto& [label, text] : rows) width = std::max(width, label.size() + 2);
  std::string out;
  for (const auto& [label, text] : rows) {
    std::string line = "  " + label + std::string(width - label.size(), ' ');
    for (char c : text) line += c == '\n' ? "\n" + std::string(width + 2, ' ') : std::string(1, c);
    out += line + "\n";
  }
  return out;
}

// Walks up through the parents and puts each name in front, so a command reads as it is typed:
// program first, then command.
std::string full_name(const CLI::App* app) {
  std::string name = app->get_name();
  for (const CLI::App* p = app->get_parent(); p; p = p->get_parent())
    name = p->get_name() + " " + name;
  return name;
}

std::string program_name(const CLI::App& app) {
  const CLI::App* top = &app;
  while (top->get_parent()) top = top->get_parent();
  return top->get_name();
}

// A value option followed by nothing or by another option, or given an
// empty value: say so rather than take the option as the value.
// "--json=--help" still names a file "--help". Also refuses a one-value
// option given twice.
std::optional<std::string> check_values(const CLI::App& command,
                                        const std::vector<std::string>& args, std::size_t from) {
  std::vector<std::string> seen;
  for (std::size_t i = from; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    // Without a '=', find gives npos and substr keeps the whole argument, so name and argument
    // then have equal sizes; the tests below rely on that to tell "--opt" from "--opt=value".
    const std::string name = a.substr(0, a.find('='));
    if (name.size() < 2 || name[0] != '-') continue;
    const CLI::Option* o = command.get_option_no_throw(name);
    if (!o || !is_value_option(o)) continue;
    if (o->get_items_expected_max() == 1) {
      if (std::find(seen.begin(), seen.end(), name) != seen.end()) return name + " is given twice";
      seen.push_back(name);
    }
    // "--opt=" and "--opt ''": an empty value names nothing, and CLI11
    // would take the next argument as the value of the first.
    if (name.size() + 1 == a.size() ||
        (name.size() == a.size() && i + 1 < args.size() && args[i + 1].empty())) {
      return name + " has an empty value";
    }
    if (name.size() < a.size()) continue;  // --opt=value
    // A lone "-" and anything like "-5" still count as values; "--" counts as an option, so
    // "--json --" is refused. The cast is needed because isdigit is undefined for negative char
    // values.
    const bool next_is_option = i + 1 < args.size() && args[i + 1].size() > 1 &&
                                args[i + 1][0] == '-' &&
                                !(std::isdigit(static_cast<unsigned char>(args[i + 1][1])) != 0);
    if (i + 1 == args.size() || next_is_option) return name + " needs a value";
    // Steps over the value, so that one such as "-5" is not itself looked up as an option.
    ++i;
  }
  return std::nullopt;
}

// The candidates for a "did you mean" hint; positionals are left out because their labels are
// never typed.
std::vector<std::string> option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* o : app.get_options()) {
    if (o->nonpositional()) names.push_back(option_label(o));
  }
  return names;
}

// The first argument that `app` (or the command chosen in it) did not take.
std::string extras_message(const CLI::App& app) {
  // Without an argument, get_subcommands gives only the commands chosen in the parse; with an
  // empty filter, as further down, it gives all that are defined.
  for (const CLI::App* sub : app.get_subcommands()) {
    if (!sub->remaining().empty()) return extras_message(*sub);
  }
  const std::vector<std::string> left = app.remaining();
  if (left.empty()) return "unexpected arguments";
  const std::string& a = left.front();
  const std::string shown = "'" + printable(a) + "'";
  // At the top level with no command chosen, a leftover word is taken for a misspelt command
  // rather than a stray argument.
  if (!app.get_parent() && app.get_subcommands().empty()) {
    std::vector<std::string> commands;
    for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
    if (a.size() > 1 && a[0] == '-') {
      const std::string near = nearest_name(a, option_names(app));
      return "unknown option " + shown + (near.empty() ? "" : " (did you mean " + near + "?)");
    }
    const std::string near = nearest_name(a, commands);
    return "unknown command " + shown + (near.empty() ? "" : " (did you mean " + near + "?)");
  }
  if (a.size() > 1 && a[0] == '-' && a != "--") {
    const std::string name = a.substr(0, a.find('='));
    const CLI::Option* o = app.get_option_no_throw(name);
    // The name is known but belongs to a flag, so the complaint is about the value, as in
    // "--quiet=yes".
    if (o && !is_value_option(o)) return name + " takes no value";
    const std::string near = nearest_name(name, option_names(app));
    return "unknown option '" + printable(name) + "'" +
           (near.empty() ? "" : " (did you mean " + near + "?)");
  }
  return "unexpected argument " + shown;
}

}  // namespace

std::string HelpFormatter::make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const {
  const std::string name = full_name(app);
  std::string out;
  std::vector<std::pair<std::string, std::string>> rows;
  const std::vector<const CLI::App*> commands = app->get_subcommands({});
  if (!commands.empty()) {
    out = "usage: " + name + " COMMAND [OPTIONS]   (" + name + " COMMAND --help for more)\n\n";
    if (!app->get_description().empty()) out += app->get_description() + "\n\n";
    std::vector<std::pair<std::string, std::string>> listed;
    for (const CLI::App* c : commands) {
      // A summary registered under the command's name replaces its full description in this list.
      auto summary = summaries_.find(c->get_name());
      listed.emplace_back(c->get_name(),
                          summary == summaries_.end() ? c->get_description() : summary->second);
    }
    out += "commands:\n" + columns(listed);
    for (const CLI::Option* o : app->get_options())
      rows.emplace_back(option_label(o), o->get_description());
    if (!rows.empty()) out += "\n" + columns(rows);
  } else {
    std::vector<std::string> words;
    const std::vector<const CLI::Option*> options = app->get_options();
    for (const CLI::Option* o : options) {
      if (!o->nonpositional()) words.push_back(usage_word(o));
    }
    // Help is held back here and in the rows below so that it comes last in the list; it does not
    // appear in the usage line at all.
    for (const CLI::Option* o : options) {
      if (o->nonpositional() && o != app->get_help_ptr()) words.push_back(usage_word(o));
    }
    out = wrapped("usage: " + name, words) + "\n";
    if (!app->get_description().empty()) out += app->get_description() + "\n\n";
    for (const CLI::Option* o : options) {
      if (!o->nonpositional()) rows.emplace_back(option_label(o), o->get_description());
    }
    for (const CLI::Option* o : options) {
      if (o->nonpositional() && o != app->get_help_ptr())
        rows.emplace_back(option_label(o), o->get_description());
    }
    // An app can have its help option removed, which leaves this pointer null.
    if (app->get_help_ptr())
      rows.emplace_back(option_label(app->get_help_ptr()), app->get_help_ptr()->get_description());
    out += columns(rows);
  }
  if (!app->get_footer().empty()) out += "\n" + app->get_footer() + "\n";
  return out;
}

std::optional<int> parse_command_line(CLI::App& app, const std::vector<std::string>& args,
                                      std::ostream& out, std::ostream& err) {
  const std::string program = program_name(app);
  auto fail = [&](const std::string& message) {
    err << program << ": " << message << "\n";
    return exit_usage;
  };
  if (args.empty()) return fail("no command");
  // The command's own options: checked before CLI11 sees a value option
  // followed by a flag, which it would take as the value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    // as_const picks the overload that returns pointers to const apps, matching the declared type.
    const std::vector<const CLI::App*> commands = std::as_const(app).get_subcommands({});
    auto command = std::find_if(commands.begin(), commands.end(),
                                [&](const CLI::App* c) { return c->check_name(args[i]); });
    if (command != commands.end()) {
      if (auto problem = check_values(**command, args, i + 1)) return fail(*problem);
      break;
    }
    if (!args[i].empty() && args[i][0] != '-') break;
  }
  // CLI11's vector overload expects the arguments in reverse order and consumes them from the
  // back, so it gets its own copy.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // The exceptions caught below all derive from ParseError, so that handler must stay last or it
    // would swallow the help, version and more specific cases.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << app.version() << "\n";
    return 0;
  } catch (const CLI::ExtrasError&) {
    return fail(extras_message(app));
  } catch (const CLI::RequiredError& e) {
    // A missing command can itself surface as a RequiredError; it gets the same wording as an
    // empty command line.
    if (app.get_subcommands().empty()) return fail("no command");
    return fail(printable(e.what()));
  } catch (const CLI::ParseError& e) {
    return fail(printable(e.what()));
  }
  // A parse can also succeed with top-level options alone, which still leaves nothing to run.
  if (app.get_subcommands().empty()) return fail("no command");
  return std::nullopt;
}

}  // namespace tool
