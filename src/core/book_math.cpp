#include "qtcore/book_math.hpp"

#include "qtcore/booking.hpp"

namespace qt::books {

using pricing::Fault;
using pricing::PricingError;

namespace {

double div(double a, double b) {
    if (b == 0.0)
        throw PricingError(Fault::zero_division, "float division");
    return a / b;
}

}  // namespace

double average_price(double held_number, double held_price, double add_number, double add_price,
                     double new_number) {
    return new_number == 0.0 ? held_price
                             : booking::average_cost(held_number, held_price, add_number, add_price, new_number);
}

double released_margin(double closed, double held, double margin) {
    return held == 0.0 ? margin : (closed / held) * margin;
}

double close_profit(bool sell_closes, double price, double pos_price, double number, double mutil) {
    return sell_closes ? booking::price_move(price, pos_price, number, mutil)
                       : booking::price_move(pos_price, price, number, mutil);
}

double option_profit(int side, double price, double pos_price, double number, double mutil) {
    if (side == 0)
        return 0.0 * number * mutil;
    return side > 0 ? booking::price_move(price, pos_price, number, mutil)
                    : booking::price_move(pos_price, price, number, mutil);
}

double sized_number(double per_capital, double price, double mutil, Fee fee, double slippage) {
    return div(per_capital, price * mutil * (1 + fee.rate + slippage) + fee.per_unit);
}

TradeCosts trade_costs(double number, double price, double mutil, Fee fee, double slippage,
                       double margin_rate, bool future) {
    TradeCosts c;
    c.capital = number * price * mutil;
    c.fee = c.capital * fee.rate + number * fee.per_unit;
    c.slippage = future ? mutil * slippage : c.capital * slippage;
    c.margin = booking::position_margin(price, number, mutil, margin_rate);
    return c;
}

bool lacks_cash(double cash, const TradeCosts &c) { return cash < c.margin + c.fee; }

OptionOpen option_open(double cash, bool seller, double price, double mutil, Fee fee, double slippage,
                       double number, double per_contract) {
    OptionOpen o;
    o.capital = per_contract * number;
    o.fee = o.capital * fee.rate + number * fee.per_unit;
    o.slippage = number * price * mutil * slippage;
    double premium = seller ? price * number * mutil : 0.0;
    o.accepted = !(cash + premium < o.capital + o.fee + o.slippage);
    o.cash = o.accepted ? cash + booking::open_cash(premium, o.capital, o.fee, o.slippage) : cash;
    return o;
}

double option_close(double cash, bool seller, double price, double number, double mutil, double fee_cost,
                    double capital, double slippage_cost) {
    double premium = price * number * mutil;
    if (seller) {
        cash += premium;
        cash += -fee_cost - slippage_cost;
    } else {
        cash -= premium;
        cash += capital - fee_cost - slippage_cost;
    }
    return cash;
}

}  // namespace qt::books
