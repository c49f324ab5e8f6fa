// Option arithmetic: margin of ETF options, historical volatility, the
// Black-Scholes terms, price, greeks and implied volatility.
#include "qtbind/kit.hpp"
#include "qtbind/module.hpp"
#include "qtbind/number_args.hpp"

#include "qtcore/option_pricing.hpp"

#include <vector>

namespace nb = nanobind;
namespace pr = qt::pricing;
using qt::bind::is_call;
using qt::bind::priced;
using qt::bind::real_arg;

namespace {

// Borrowed and set by the module body. days_between() looks corekit up through it on each call, so
// replacing that module attribute takes effect at once; g_sell is read once at import and does not
// follow later changes to DIR.
nb::handle g_module;
nb::object g_sell;  // DIR.sell

// Uses Python equality, so a value that equals DIR.sell counts without being the same object.
// Anything else, None included, is taken as not selling.
bool is_sell(nb::handle dir) { return dir.equal(g_sell); }

// `cop` is text or None; exactly "call" selects the call formulas.
bool cop_arg(nb::handle cop, const char *func) {
    qt::bind::text_arg(cop, func, "cop");
    return is_call(cop);
}

// The members are initialised in the order of their declaration, so the arguments are converted as
// s, k, t, v, r, each with the function's name and its own for error messages.
struct Bs {
    double s, k, t, v, r;
    Bs(const char *f, nb::handle s_, nb::handle k_, nb::handle t_, nb::handle v_, nb::handle r_)
        : s(real_arg(s_, f, "s")), k(real_arg(k_, f, "k")), t(real_arg(t_, f, "t")), v(real_arg(v_, f, "v")),
          r(real_arg(r_, f, "r")) {}
};

// The dates go to corekit as they came, in whatever form it accepts; only the result is checked,
// which must convert to an integer.
long long days_between(nb::handle a, nb::handle b) {
    nb::object days = g_module.attr("corekit").attr("get_days_interval")(a, b);
    return nb::cast<long long>(days);
}

nb::object margin(nb::handle dir, nb::handle price, nb::handle mutil, nb::handle uly_price,
                  nb::handle exercise_price, nb::handle option_class) {
    const char *f = "calc_option_margin";
    using qt::bind::money_arg;
    return qt::bind::money_value(pr::option_margin(is_sell(dir), money_arg(price, f, "price"),
                                                   money_arg(mutil, f, "mutil"), money_arg(uly_price, f, "uly_price"),
                                                   money_arg(exercise_price, f, "exercise_price"),
                                                   is_call(option_class)));
}

// Data that exports a contiguous block of doubles is copied in one go; everything else is read
// item by item through the sequence protocol. Both ways give the same calculation its own vector.
double volatility(nb::handle data) {
    Py_buffer view;
    if (PyObject_CheckBuffer(data.ptr()) &&
        PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
        // Only native and little-endian doubles qualify. Other layouts, such as float32 or
        // big-endian data, take the item loop, where each element is converted by value.
        bool doubles = view.ndim == 1 && view.itemsize == 8 && view.format &&
                       (std::string_view(view.format) == "d" || std::string_view(view.format) == "<d" ||
                        std::string_view(view.format) == "=d");
        if (doubles) {
            // view.len counts bytes, hence the division by 8. The values are copied first because
            // the pointer is no longer valid once the buffer is released.
            std::vector<double> xs(static_cast<const double *>(view.buf),
                                   static_cast<const double *>(view.buf) + view.len / 8);
            PyBuffer_Release(&view);
            return priced([&] { return pr::volatility(xs.data(), xs.size()); });
        }
        PyBuffer_Release(&view);
    }
    // A refused buffer request, for example for an array sliced with a step, leaves an error
    // pending. It has to go before the sequence calls, whose own failures are told by that
    // indicator.
    PyErr_Clear();
    Py_ssize_t n = PyObject_Length(data.ptr());
    if (n < 0)
        throw nb::python_error();
    // The length is fixed here: items added to the sequence during the loop are ignored, and if it
    // shrinks, the read past its end raises IndexError.
    std::vector<double> xs(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(data.ptr(), i));
        if (!item.is_valid())
            throw nb::python_error();
        xs[static_cast<std::size_t>(i)] = real_arg(item, "calc_volatility", "data_array");
    }
    return priced([&] { return pr::volatility(xs.data(), xs.size()); });
}

double option_t(nb::handle now, nb::handle expire) { return pr::years_between(days_between(now, expire)); }

nb::object dated_delta(nb::handle date, nb::handle rate, nb::handle vol, nb::handle t_price,
                       nb::handle call_or_put, nb::handle expire_date, nb::handle strike) {
    // Decided before the other arguments are looked at, so without a volatility even an unreadable
    // date or price gives None and no error.
    if (vol.is_none())
        return nb::none();
    const char *f = "calc_option_delta";
    long long days = days_between(date, expire_date);
    // The names passed along are those of the bound keywords, including the spelling exprie_price,
    // so a message points to the argument the caller wrote.
    double r = real_arg(rate, f, "risk_free_rate"), v = real_arg(vol, f, "underlying_volatility");
    double s = real_arg(t_price, f, "tPrice"), k = real_arg(strike, f, "exprie_price");
    bool call = is_call(call_or_put);
    return nb::float_(priced([&] { return pr::dated_delta(days, r, v, s, k, call); }));
}

// Without none() nanobind would refuse None by itself with a signature error. Here it reaches the
// function, whose own argument checks decide what to do with it.
auto a(const char *name) { return nb::arg(name).none(); }

using Term = double (*)(double, double, double, double, double);
using CallTerm = double (*)(double, double, double, double, double, bool);

// Binds `name(s, k, t, v, r)` over a Black-Scholes term; `sided` adds a last
// argument `dir` that negates the value for the sell side.
void def_term(nb::module_ &m, const char *name, Term term, bool sided, const char *doc) {
    // The lambda keeps the pointer to the name, not a copy, so callers must pass text that lives
    // as long as the module, such as a literal.
    auto value = [name, term](nb::handle s, nb::handle k, nb::handle t, nb::handle v, nb::handle r) {
        Bs b(name, s, k, t, v, r);
        return priced([&] { return term(b.s, b.k, b.t, b.v, b.r); });
    };
    if (!sided) {
        m.def(name, value, a("s"), a("k"), a("t"), a("v"), a("r"), doc);
        return;
    }
    m.def(name,
          [value](nb::handle s, nb::handle k, nb::handle t, nb::handle v, nb::handle r, nb::handle dir) {
              // The value is computed before dir is compared, so errors in the numbers come first.
              // A term of 0.6 becomes -0.6 for DIR.sell and stays 0.6 for any other direction.
              double x = value(s, k, t, v, r);
              return is_sell(dir) ? -x : x;
          },
          a("s"), a("k"), a("t"), a("v"), a("r"), a("dir"), doc);
}

// The same for a term that differs for calls and puts: `name(s, k, t, v, r, cop)`.
void def_term(nb::module_ &m, const char *name, CallTerm term, bool sided, const char *doc) {
    // The type of the term's function pointer chooses between the two overloads, which is why the
    // calls in the module body look alike. Adding or removing the bool on a pricing function
    // changes the Python signature with it.
    auto value = [name, term](nb::handle s, nb::handle k, nb::handle t, nb::handle v, nb::handle r,
                              nb::handle cop) {
        // cop is checked before the numbers, so a wrong cop is reported even when a number is bad
        // as well.
        bool call = cop_arg(cop, name);
        Bs b(name, s, k, t, v, r);
        return priced([&] { return term(b.s, b.k, b.t, b.v, b.r, call); });
    };
    if (!sided) {
        m.def(name, value, a("s"), a("k"), a("t"), a("v"), a("r"), a("cop"), doc);
        return;
    }
    m.def(name,
          [value](nb::handle s, nb::handle k, nb::handle t, nb::handle v, nb::handle r, nb::handle cop,
                  nb::handle dir) {
              double x = value(s, k, t, v, r, cop);
              return is_sell(dir) ? -x : x;
          },
          a("s"), a("k"), a("t"), a("v"), a("r"), a("cop"), a("dir"), doc);
}

}  // namespace

QT_MODULE(Calc, m) {
    m.doc() = "Option margin, historical volatility, Black-Scholes price, greeks and implied volatility.";
    g_module = m;
    // Imports come before the definitions, so a failing import stops the module from loading. This
    // attribute is also the one days_between() reads later.
    m.attr("corekit") = qt::kit::import("common.corekit");
    nb::object dir = qt::kit::import("common.define").attr("DIR");
    m.attr("DIR") = dir;
    g_sell = dir.attr("sell");

    m.def("calc_option_margin", &margin, a("dir"), a("price"), a("mutil"), a("uly_price"), a("exercise_price"),
          a("option_class"), "Margin of one option contract: the seller's rule, or the premium for a buyer.");
    m.def("calc_volatility", &volatility, a("data_array"),
          "Annualised sample standard deviation of each price over the next one (x[i] / x[i+1]).");
    m.def("calc_option_delta", &dated_delta, a("date"), a("risk_free_rate"), a("underlying_volatility"),
          a("tPrice"), a("call_or_put"), a("expire_date"), a("exprie_price"),
          "Delta from a valuation and an expiry date, negated; None without a volatility.");
    m.def("calc_option__t", &option_t, a("now_yyyymmdd"), a("expire_date"),
          "Years between two dates, both days counted.");

    def_term(m, "calc_option__d1", pr::d1, false, "Black-Scholes d1.");
    def_term(m, "calc_option__d2", pr::d2, false, "Black-Scholes d2.");
    def_term(m, "calc_option_delta2", pr::delta, false, "Black-Scholes delta.");
    def_term(m, "calc_option_price", pr::price, false, "Black-Scholes value of a European option.");
    def_term(m, "calc_option_gamma", pr::gamma, false, "Gamma, the same for calls and puts.");
    def_term(m, "calc_option_vega", pr::vega, false, "Vega per percentage point of volatility.");
    def_term(m, "calc_option_theta", pr::theta, false, "Theta per calendar day.");
    def_term(m, "calc_option_rho", pr::rho, false, "Rho per percentage point of rate.");
    m.def("calc_option_iv",
          [](nb::handle target, nb::handle s, nb::handle k, nb::handle t, nb::handle r, nb::handle cop) {
              const char *f = "calc_option_iv";
              // Follows the same order as the other call and put terms: cop first, then the
              // numbers. The volatility is the result, so Bs cannot be used and the remaining
              // arguments are converted one by one.
              bool call = cop_arg(cop, f);
              double p = real_arg(target, f, "opt_current_price");
              double s_ = real_arg(s, f, "s"), k_ = real_arg(k, f, "k"), t_ = real_arg(t, f, "t"),
                     r_ = real_arg(r, f, "r");
              return priced([&] { return pr::implied_volatility(p, s_, k_, t_, r_, call); });
          },
          a("opt_current_price"), a("s"), a("k"), a("t"), a("r"), a("cop"),
          "Implied volatility: interval halving until the price falls in the target's hundredth.");
    // These bind the same pricing functions as the entries without the suffix, so a change to one
    // of them shows in both; the only difference is the added dir.
    def_term(m, "calc_option_delta_bs", pr::delta, true, "Delta, negated for the sell side.");
    def_term(m, "calc_option_gamma_bs", pr::gamma, true, "Gamma, negated for the sell side.");
    def_term(m, "calc_option_vega_bs", pr::vega, true, "Vega, negated for the sell side.");
}
