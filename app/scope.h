#pragma once
// The settings layer a command names.
#include "core/json_read.h"
#include "core/text.h"

#include <cstdint>
#include <string>

namespace vrlq {

// Which layer a command reads or writes: {"kind": "global"} or {"kind": "group"|"host", "id": n}
// or {"kind": "shell", "id": "bash"}. Other members are ignored.
struct Scope {
    enum class Kind { Global, Group, Host, Shell };
    Kind kind = Kind::Global;
    std::int64_t id = 0;   // group or host
    std::string shell_id;  // shell

    static Scope read(const Json& v) {
        if (!v.is_object()) throw_invalid_type(v, "internally tagged enum Scope");
        auto kind = v.find("kind");
        if (kind == v.end()) throw ReadError("missing field `kind`");
        if (!kind->is_string()) throw_invalid_type(*kind, "variant identifier");
        const std::string& word = kind->get_ref<const std::string&>();
        Scope s;
        if (word == "global") return s;
        if (word == "group") s.kind = Kind::Group;
        else if (word == "host") s.kind = Kind::Host;
        else if (word == "shell") s.kind = Kind::Shell;
        else throw ReadError("unknown variant `" + value_excerpt(word) + "`, expected one of `global`, `group`, `host`, `shell`");
        auto id = v.find("id");
        if (id == v.end()) throw ReadError("missing field `id`");  // a null id is there, of the wrong type
        if (s.kind == Kind::Shell) s.shell_id = read_string(*id);
        else s.id = read_i64(*id);
        return s;
    }
};

}  // namespace vrlq
