// A small Redis client over redis-py, replies decoded to text.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"

namespace nb = nanobind;
using qt::kit::import;

namespace {

// Exposes a thin Python class over a redis-py client, plus a main function that prints a few
// values. The constructor builds a connection pool and stores the client in the instance's db
// attribute; each command method then goes through send, which looks the command up on db by name.
// Module initialisation has to fill this handle before a client can be constructed or main can
// run.
nb::handle g_module;  // this module: `redis` is read from it per call

nb::object client(nb::handle self) { return self.attr("db"); }

// Sends one command: client.<name>(args...), reply unchanged.
template <typename... A> nb::object send(nb::handle self, const char *name, A &&...args) {
    // The command is resolved at run time, so a wrong name shows up as AttributeError on the call
    // and not at build time. Exceptions from redis-py reach the Python caller as they are.
    return client(self).attr(name)(std::forward<A>(args)...);
}

}  // namespace

QT_MODULE(kv_cache, m) {
    m.doc() = "Redis client with decoded replies.";
    // A handle owns no reference; it relies on the module object staying alive for as long as the
    // class is used.
    g_module = m;
    m.attr("redis") = import("redis");
    // The host and port must be set before the class is defined, because its constructor takes its
    // defaults from them at that moment. Assigning a new REDIS_HOST later does not change those
    // defaults.
    m.attr("REDIS_HOST") = "127.0.0.1";
    m.attr("REDIS_PORT") = 6379;
    m.attr("REDIS_PASSWORD") = nb::none();

    qt::kit::ClassDef(m, "RedisClient")
        .def(
            "__init__",
            [](nb::handle self, nb::handle host, nb::handle port) {
                nb::object redis = g_module.attr("redis");
                // decode_responses belongs on the pool, since a Redis client that is handed a pool
                // takes its connection settings from there. Building the pool does not contact the
                // server; a wrong host or port surfaces at the first command.
                nb::object pool = redis.attr("ConnectionPool")(
                    nb::arg("host") = host, nb::arg("port") = port,
                    nb::arg("decode_responses") = true);
                self.attr("db") = redis.attr("Redis")(nb::arg("connection_pool") = pool);
            },
            nb::arg("host") = m.attr("REDIS_HOST"), nb::arg("port") = m.attr("REDIS_PORT"))
        .def("set", [](nb::handle self, nb::handle name,
                       nb::handle value) { return send(self, "set", name, value); },
             nb::arg("name"), nb::arg("value").none())
        .def("get", [](nb::handle self, nb::handle name) { return send(self, "get", name); },
             nb::arg("name"))
        .def("hset",
             [](nb::handle self, nb::handle name, nb::handle key, nb::handle value) {
                 return send(self, "hset", name, key, value);
             },
             nb::arg("name"), nb::arg("key"), nb::arg("value").none())
        .def("hget", [](nb::handle self, nb::handle name,
                        nb::handle key) { return send(self, "hget", name, key); },
             nb::arg("name"), nb::arg("key"))
        .def("hmset", [](nb::handle self, nb::handle name,
                         nb::handle mapping) { return send(self, "hmset", name, mapping); },
             nb::arg("name"), nb::arg("mapping"))
        .def("hmget", [](nb::handle self, nb::handle name,
                         nb::handle keys) { return send(self, "hmget", name, keys); },
             nb::arg("name"), nb::arg("keys"))
        .def("hgetall", [](nb::handle self, nb::handle name) { return send(self, "hgetall", name); },
             nb::arg("name"))
        .def("exists", [](nb::handle self, nb::handle name) { return send(self, "exists", name); },
             nb::arg("name"))
        .def("hexists", [](nb::handle self, nb::handle name,
                           nb::handle key) { return send(self, "hexists", name, key); },
             nb::arg("name"), nb::arg("key"))
        .finish();

    m.def(
        "main",
        [] {
            nb::object client = g_module.attr("RedisClient")();
            // Goes through db because the class has no keys method of its own. KEYS scans the
            // whole database in one blocking command, which is slow on a large server.
            qt::kit::print(client.attr("db").attr("keys")());
            // A key that does not exist prints None.
            for (const char *key : {"COMMISSION", "SUBSCRIPTION_FEE", "STAMP_TAX", "ARBITRAGE"})
                qt::kit::print(client.attr("get")(nb::arg("name") = key));
        },
        "Prints every key of the default server, then COMMISSION, SUBSCRIPTION_FEE, "
        "STAMP_TAX and ARBITRAGE.");
}
