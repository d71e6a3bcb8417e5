#include <string_view>

#include "docgen.hpp"

namespace talvirune::docgen {
namespace {

constexpr const char* kGenerated = "Generated from the program's command tree; do not edit.";

std::vector<std::string> subcommand_names(const CommandDescription& command) {
    std::vector<std::string> names;
    for (const CommandDescription& subcommand : command.subcommands) {
        names.push_back(subcommand.path.back());
    }
    return names;
}

// The options of `command`, the names of one option joined by "|": an
// option given under any of its names is not offered again.
std::vector<std::string> option_groups(const CommandDescription& command) {
    std::vector<std::string> groups;
    for (const ArgumentDescription& option : command.options) {
        std::string group;
        for (const std::string& name : option.names) {
            group += (group.empty() ? "" : "|") + name;
        }
        groups.push_back(group);
    }
    return groups;
}

// `text` with each character of `special` preceded by a backslash.
std::string backslashed(std::string_view text, std::string_view special) {
    std::string out;
    for (const char c : text) {
        if (special.find(c) != std::string_view::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Bash: the words typed so far give the command path; the word under the
// cursor is an option's value, an option, or a subcommand.

std::string bash_value(const ArgumentDescription& option) {
    switch (option.kind) {
    case ValueKind::None:
        return "flag";
    case ValueKind::Path:
        return "file";
    case ValueKind::Text:
    case ValueKind::Integer:
        return "text";
    case ValueKind::Choice:
    case ValueKind::Boolean:
        return "values " + joined(option.choices);
    }
    return "flag";
}

std::string bash_word_lists(const CommandDescription& tree) {
    std::string subcommands = "_talvirune_subcommands() {\n    case $1 in\n";
    std::string options = "_talvirune_options() {\n    case $1 in\n";
    std::string values =
        "# How an option takes its value: flag, file, text, or values and the list.\n"
        "_talvirune_value() {\n    case $1'|'$2 in\n";
    for (const CommandDescription* command : every_command(tree)) {
        const std::string path = shell_word(joined(command->path));
        if (!command->subcommands.empty()) {
            subcommands +=
                "        " + path + ") echo " + shell_word(joined(subcommand_names(*command))) + " ;;\n";
        }
        options += "        " + path + ") echo " + shell_word(joined(option_groups(*command))) + " ;;\n";
        for (const ArgumentDescription& option : command->options) {
            for (const std::string& name : option.names) {
                values += "        " + shell_word(joined(command->path) + "|" + name) + ") echo " +
                          shell_word(bash_value(option)) + " ;;\n";
            }
        }
    }
    const std::string end = "    esac\n}\n\n";
    return subcommands + end + options + end + values + end;
}

// Bash splits "--status=act" into "--status", "=" and "act" (COMP_WORDBREAKS):
// the words are joined again first. After `help`, the words name commands
// from the group it was given to down.
constexpr const char* kBashCompleter = R"text(_talvirune() {
    local words=() cur path='' pending='' helping='' given=' ' word i
    for ((i = 0; i <= COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if [[ ${#words[@]} -gt 1 && ( $word == = || ${words[-1]} == -*= ) && ${words[-1]} == -* ]]; then
            words[-1]+=$word
        else
            words+=("$word")
        fi
    done
    cur=${words[-1]}
    for word in "${words[@]:1:${#words[@]}-2}"; do
        if [[ -n $pending ]]; then
            pending=''
        elif [[ $word == -* ]]; then
            given+="${word%%=*} "
            [[ $word == *=* ]] || pending=$(_talvirune_value "$path" "$word")
            [[ $pending == flag ]] && pending=''
        elif [[ " $(_talvirune_subcommands "$path") " == *" $word "* ]]; then
            if [[ $word == help && -z $helping ]]; then
                helping=1
            else
                path=${path:+$path }$word
            fi
        fi
    done
    COMPREPLY=()
    local prefix=''
    if [[ -z $pending && $cur == --*=* ]]; then
        pending=$(_talvirune_value "$path" "${cur%%=*}")
        # Without "=" among the word breaks, the option is part of the word replaced.
        [[ $COMP_WORDBREAKS == *=* ]] || prefix=${cur%%=*}=
        cur=${cur#*=}
    fi
    case $pending in
        '' | flag) ;;
        file)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -P "$prefix" -f -- "$cur")
            return ;;
        text) return ;;
        *)
            mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "${pending#values }" -- "$cur")
            return ;;
    esac
    if [[ $cur == -* ]]; then
        local offered='' group name taken
        [[ -n $helping ]] && path=help
        for group in $(_talvirune_options "$path"); do
            taken=''
            for name in ${group//|/ }; do
                [[ $given == *" $name "* ]] && taken=1
            done
            [[ -z $taken ]] && offered+=" ${group//|/ }"
        done
        mapfile -t COMPREPLY < <(compgen -W "$offered" -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -W "$(_talvirune_subcommands "$path")" -- "$cur")
    fi
}
complete -F _talvirune talvirune
)text";

// Zsh: one function per command, each handing the words after a subcommand
// to that subcommand's function.

std::string zsh_function_name(const CommandDescription& command) {
    std::string name = "_talvirune";
    for (const std::string& word : command.path) {
        name += "__" + word;
    }
    for (char& c : name) {
        c = c == '-' ? '_' : c;
    }
    return name;
}

// A long option with a value also takes it after "=": "--status=all".
std::string zsh_option_name(const ArgumentDescription& option, const std::string& name) {
    const bool joinable = !option.value_name.empty() && name.rfind("--", 0) == 0;
    return joinable ? name + "=" : name;
}

// A command path as one word that is never empty, for _talvirune_help_names:
// "talvirune:listings".
std::string zsh_help_key(const std::vector<std::string>& path) {
    std::string key = "talvirune";
    for (const std::string& word : path) {
        key += ":" + word;
    }
    return key;
}

std::string zsh_option_word(const ArgumentDescription& option) {
    std::string action;
    switch (option.kind) {
    case ValueKind::None:
        break;
    case ValueKind::Path:
        action = ":" + option.value_name + ":_files";
        break;
    case ValueKind::Text:
    case ValueKind::Integer:
        action = ":" + option.value_name + ": ";
        break;
    case ValueKind::Choice:
    case ValueKind::Boolean:
        action = ":" + option.value_name + ":(" + joined(option.choices) + ")";
        break;
    }
    std::string description = "[";
    description += backslashed(option.help, "\\[]");
    description += "]" + action;
    if (option.names.size() == 1) {
        return single_quoted(zsh_option_name(option, option.names.front()) + description);
    }
    const std::string names = joined(option.names);
    std::string alternatives;
    for (const std::string& name : option.names) {
        // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict
        // on "literal" + std::string temporaries.
        alternatives += alternatives.empty() ? "" : ",";
        alternatives += zsh_option_name(option, name);
    }
    return single_quoted("(" + names + ")") + "{" + alternatives + "}" + single_quoted(description);
}

std::string zsh_function(const CommandDescription& command) {
    const std::string indent = "        ";
    std::string argument_words;
    for (const ArgumentDescription& option : command.options) {
        argument_words += " \\\n" + indent + zsh_option_word(option);
    }
    std::size_t position = 1;
    for (const ArgumentDescription& positional : command.positionals) {
        const std::string where = positional.repeatable ? "*" : std::to_string(position++);
        // `help` names commands, from the group it belongs to down.
        const std::string action =
            is_help_command(command)
                ? "_talvirune_help_names " + zsh_help_key({command.path.begin(), command.path.end() - 1})
                : " ";
        std::string word = where;
        word += ":" + positional.value_name + ":" + action;
        argument_words += " \\\n" + indent + single_quoted(word);
    }
    std::string body = zsh_function_name(command) + "() {\n";
    if (command.subcommands.empty()) {
        return body + "    _arguments -s" + argument_words + "\n}\n\n";
    }
    body +=
        "    local curcontext=$curcontext state state_descr line\n"
        "    typeset -A opt_args\n"
        "    _arguments -C" +
        argument_words + " \\\n" + indent + "'1: :->subcommand' \\\n" + indent + "'*:: :->argument'\n";
    body += "    case $state in\n        (subcommand)\n            local -a subcommands=(\n";
    for (const CommandDescription& subcommand : command.subcommands) {
        body += "                " +
                single_quoted(backslashed(subcommand.path.back(), ":") + ":" + subcommand.description) + "\n";
    }
    body += "            )\n            _describe -t subcommands " +
            single_quoted(joined(command.path) + (command.path.empty() ? "" : " ") + "subcommand") +
            " subcommands\n            ;;\n        (argument)\n            case $line[1] in\n";
    for (const CommandDescription& subcommand : command.subcommands) {
        body += "                (" + subcommand.path.back() + ") " + zsh_function_name(subcommand) + " ;;\n";
    }
    return body + "            esac\n            ;;\n    esac\n}\n\n";
}

// The commands `help` can name next: those below the group given as the
// last argument, then below each word typed after `help` ($words[1]).
// _arguments puts its compadd options before that argument.
std::string zsh_help_names(const CommandDescription& tree) {
    std::string text =
        "_talvirune_help_names() {\n"
        "    local target=${@[-1]} word\n"
        "    for word in ${words[2,CURRENT-1]}; do\n"
        "        [[ $word == -* ]] || target+=:$word\n"
        "    done\n"
        "    local -a names\n"
        "    case $target in\n";
    for (const CommandDescription* command : every_command(tree)) {
        if (!command->subcommands.empty()) {
            text += "        (" + zsh_help_key(command->path) + ") names=(" +
                    joined(subcommand_names(*command)) + ") ;;\n";
        }
    }
    return text + "    esac\n    compadd -a \"${@[1,-2]}\" names\n}\n\n";
}

// Fish: a condition per completion, true when the words typed so far name
// that command.

std::string fish_quoted(std::string_view text) {
    std::string quoted = "'";
    quoted += backslashed(text, "\\'");
    return quoted + "'";
}

std::string fish_word_lists(const CommandDescription& tree) {
    std::string subcommands = "function __talvirune_subcommands\n    switch $argv[1]\n";
    std::string value_options;
    for (const CommandDescription* command : every_command(tree)) {
        if (!command->subcommands.empty()) {
            subcommands += "        case " + fish_quoted(joined(command->path)) +
                           "\n            printf '%s\\n' " + joined(subcommand_names(*command)) + "\n";
        }
        for (const ArgumentDescription& option : command->options) {
            for (const std::string& name : option.names) {
                if (option.kind != ValueKind::None) {
                    value_options += " \\\n            ";
                    value_options += fish_quoted(joined(command->path) + "|" + name);
                }
            }
        }
    }
    return subcommands + "    end\nend\n\n" +
           "function __talvirune_takes_value\n    switch \"$argv[1]|$argv[2]\"\n        case" +
           value_options + "\n            return 0\n    end\n    return 1\nend\n\n";
}

constexpr const char* kFishPath =
    R"text(# The command that the words before the cursor name, option values skipped.
function __talvirune_command
    set -l path
    set -l skip_value 0
    for word in (commandline -opc)[2..-1]
        if test $skip_value = 1
            set skip_value 0
        else if string match -q -- '-*' $word
            __talvirune_takes_value "$path" $word; and set skip_value 1
        else if contains -- $word (__talvirune_subcommands "$path")
            set path (string join ' ' -- $path $word)
        end
    end
    echo $path
end

function __talvirune_at
    set -l here (__talvirune_command)
    test "$here" = "$argv[1]"
end

# Whether one of the option names given is already on the line, as the
# word itself or before its "=value": it is not offered again. An option
# right before the cursor that waits for its value is not given yet: its
# value is what is being completed.
function __talvirune_given
    set -l words (commandline -opc)[2..-1]
    if test (count $words) -gt 0; and __talvirune_takes_value (__talvirune_command) $words[-1]
        set -e words[-1]
    end
    for word in $words
        contains -- (string replace -r '=.*' '' -- $word) $argv; and return 0
    end
    return 1
end

# The commands `help` can name next: below the group it was given to, then
# below each name typed after it. Nothing when no `help` is being typed.
function __talvirune_help_names
    set -l path
    set -l helping 0
    for word in (commandline -opc)[2..-1]
        string match -q -- '-*' $word; and continue
        if contains -- $word (__talvirune_subcommands "$path")
            if test $helping = 0 -a $word = help
                set helping 1
            else
                set path (string join ' ' -- $path $word)
            end
        end
    end
    test $helping = 1; and __talvirune_subcommands "$path"
end

complete -c talvirune -f
)text";

std::string fish_option(const CommandDescription& command, const ArgumentDescription& option) {
    std::string line =
        "complete -c talvirune -n " + fish_quoted("__talvirune_at '" + joined(command.path) +
                                                  "'; and not __talvirune_given " + joined(option.names));
    for (const std::string& name : option.names) {
        const bool is_long = name.rfind("--", 0) == 0;
        line += (is_long ? " -l " : " -s ") + name.substr(is_long ? 2 : 1);
    }
    switch (option.kind) {
    case ValueKind::None:
        break;
    case ValueKind::Path:
        line += " -r -F";
        break;
    case ValueKind::Text:
    case ValueKind::Integer:
        line += " -x";
        break;
    case ValueKind::Choice:
    case ValueKind::Boolean:
        line += " -x -a " + fish_quoted(joined(option.choices));
        break;
    }
    return line + " -d " + fish_quoted(option.help) + "\n";
}

std::string fish_completions(const CommandDescription& command) {
    std::string lines;
    for (const CommandDescription& subcommand : command.subcommands) {
        lines += "complete -c talvirune -n " + fish_quoted("__talvirune_at '" + joined(command.path) + "'") +
                 " -a " + fish_quoted(subcommand.path.back()) + " -d " + fish_quoted(subcommand.description) +
                 "\n";
    }
    for (const ArgumentDescription& option : command.options) {
        lines += fish_option(command, option);
    }
    if (is_help_command(command)) {
        lines += "complete -c talvirune -n " + fish_quoted("__talvirune_at '" + joined(command.path) + "'") +
                 " -a '(__talvirune_help_names)'\n";
    }
    return lines;
}

}  // namespace

std::string bash_completion(const CommandDescription& tree) {
    return std::string("# bash completion for talvirune. ") + kGenerated + "\n\n" + bash_word_lists(tree) +
           kBashCompleter;
}

std::string zsh_completion(const CommandDescription& tree) {
    std::string script = std::string("#compdef talvirune\n# zsh completion for talvirune. ") + kGenerated +
                         "\n\n" + zsh_help_names(tree);
    for (const CommandDescription* command : every_command(tree)) {
        script += zsh_function(*command);
    }
    return script +
           "if [ \"$funcstack[1]\" = \"_talvirune\" ]; then\n    _talvirune \"$@\"\nelse\n"
           "    compdef _talvirune talvirune\nfi\n";
}

std::string fish_completion(const CommandDescription& tree) {
    std::string script = std::string("# fish completion for talvirune. ") + kGenerated + "\n\n" +
                         fish_word_lists(tree) + kFishPath;
    for (const CommandDescription* command : every_command(tree)) {
        script += fish_completions(*command);
    }
    return script;
}

}  // namespace talvirune::docgen
