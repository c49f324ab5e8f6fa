"""Money of whole backtests against an exact model: seeded random days of stocks (ex-dates with
cash dividends, bonus shares and rights issues; part closes and odd lots; two- and three-decimal
prices), futures long and short and options bought and written, driven through `ReplayBroker`
by events; every printed money field (close-profit lines, daily lines, transaction lines, the
transaction and position records, the dividend lines, the summary) is checked against the same
rules worked out in fractions. A run stopped after a day and continued from its record files
must print what the whole run prints.

QT_MONEY_SEEDS=N runs N more seeds (after the table) for a longer manual check."""
import copy
import json
import os
import pickle
import random
import subprocess
import sys
import sysconfig
from decimal import Decimal
from fractions import Fraction as Q
from types import SimpleNamespace

import numpy
import pytest

from common import define, log
from common.define import DATA_TYPE as DT, DIR, MARKET as M
from frame import Config
from frame import FieldLayouts as F
from frame import Position
from frame import ReplayBroker as RB
from frame import SeriesShelf as S
from frame.Capital import CapitalManager, CapitalPolicy
from frame.EventEngine import Event, EventEngine

INIT = 10_000_000
UNDERLYING = "510050"
# code -> (price tick, first price in ticks)
STOCKS = {"SH.600000": (Q(1, 100), 1113), "SZ.000001": (Q(1, 100), 3984), "SZ.300331": (Q(1, 100), 568),
          "SH.510300": (Q(1, 1000), 3873)}
FUTURES = {"rb1905": (Q(1), 3500), "IF1903": (Q(1, 5), 19000), "sc1906": (Q(1, 10), 4503)}
OPTIONS = {"10001601": ("call", "2.5"), "10001602": ("put", "2.6")}
DAYS = [20190124, 20190125, 20190128, 20190129, 20190130, 20190131, 20190201, 20190211, 20190212, 20190213]
TABLE_SEEDS = list(range(1, 101)) + [1036, 1038, 1050, 1124, 1244, 10059, 10109]  # the last seven: cents once wrong
RESTART_SEEDS = [(3, 2), (7, 5), (11, 8), (4, 4), (53, 8), (72, 0), (79, 7)]  # (seed, the day after whose settlement the run stops)


def dec(x):
    """A Fraction as its decimal text (it has a finite one here)."""
    return str(Decimal(x.numerator) / Decimal(x.denominator))


def cents(x):
    """The amount to the cent, half away from zero, as the reports print it."""
    n = (abs(x) * 100 + Q(1, 2)).__floor__()
    text = "%d.%02d" % divmod(n, 100)
    return ("-" + text) if x < 0 and n else text


def setting(market, code, name):
    """An account setting of the code as the decimal it is written in."""
    config = {M.stock: Config.stock, M.future: Config.future, M.option: Config.option}[market]
    value = getattr(config, "get_" + name)(code)
    if isinstance(value, tuple):
        return tuple(Q(Decimal(repr(v))) for v in value)
    return Q(Decimal(repr(value)))


class Pos:
    """A position: quantity, average cost and margin."""

    def __init__(self, number, cost, margin):
        self.number, self.cost, self.margin = number, cost, margin


class Book:
    """One unit's part of the model: positions by side, running totals, what it prints."""

    def __init__(self, market):
        self.market = market
        self.side = {DIR.buy: {}, DIR.sell: {}}
        self.close_profit = self.fee = self.slippage = Q(0)
        self.day = {}       # date -> (asset, profit, margin, fee, slippage)
        self.trans = []     # transaction lines: (date, code, op_name, number, price, turnover, commission)
        self.records = []   # transaction records: (code, number, turnover, commission)

    def mutil(self, code):
        return setting(self.market, code, "mutil")

    def margin(self):
        return sum((p.margin for s in self.side.values() for p in s.values()), Q(0))

    def premium(self):
        return sum((-p.cost * p.number * self.mutil(c) for c, p in self.side[DIR.sell].items()
                    if self.market == M.option), Q(0))

    def floating(self, last):
        total = Q(0)
        for dir, book in self.side.items():
            for code, p in book.items():
                if last.get(code):
                    move = last[code] - p.cost if dir == DIR.buy else p.cost - last[code]
                    total += move * p.number * self.mutil(code)
        return total


def option_margin(dir, price, mutil, uly, strike, cop):
    otm = max(strike - uly, 0)
    if dir != DIR.sell:
        return price * mutil
    if cop == "call":
        return (price + max(Q(12, 100) * uly - otm, Q(7, 100) * uly)) * mutil
    put_otm = max(uly - strike, 0)
    return min(price + max(Q(12, 100) * uly - put_otm, Q(7, 100) * strike), strike) * mutil


class Model:
    """The booking rules in fractions."""

    def __init__(self):
        self.cash = Q(INIT)
        self.books = {m: Book(m) for m in (M.stock, M.future, M.option)}
        self.last = {}                       # code -> last price
        self.close_lines = []                # (date, the seven printed amounts)
        self.dividend_lines = {k: [] for k in ("dividend", "transfer", "qty_cost", "buy", "buy_failed")}

    def open(self, market, date, code, dir, number, price):
        b = self.books[market]
        m = b.mutil(code)
        rate, per_unit = setting(market, code, "open_fee")
        slip = setting(market, code, "slippage")
        if market == M.option:
            cop, strike = OPTIONS[code]
            margin = option_margin(dir, price, m, self.last[UNDERLYING], Q(Decimal(strike)), cop) * number
            fee = margin * rate + number * per_unit
            slippage = number * price * m * slip
            premium = price * number * m if dir == DIR.sell else 0
            if self.cash + premium < margin + fee + slippage:
                return False
            self.cash += premium - margin - fee - slippage
        else:
            capital = number * price * m
            fee = capital * rate + number * per_unit
            slippage = m * slip if market == M.future else capital * slip
            margin = capital * setting(market, code, "margin_rate")
            if self.cash < margin + fee:
                return False
            self.cash -= margin + fee + slippage
        b.fee += fee
        b.slippage += slippage
        self.add(b, code, dir, number, price, margin)
        op = "证券买入" if market == M.stock else "开仓"
        b.trans.append((date, code, op, number, price, margin, fee))
        b.records.append((code, number, margin, fee))
        return True

    @staticmethod
    def add(b, code, dir, number, price, margin):
        p = b.side[dir].get(code)
        if p is None:
            b.side[dir][code] = Pos(number, price, margin)
        else:
            p.cost = (p.number * p.cost + number * price) / (p.number + number)
            p.number += number
            p.margin += margin

    def close(self, market, date, code, held_dir, number, price):
        """Closes `number` of the position on side `held_dir`."""
        b = self.books[market]
        m = b.mutil(code)
        rate, per_unit = setting(market, code, "open_fee")
        slip = setting(market, code, "slippage")
        turnover = number * price * m
        fee = turnover * rate + number * per_unit
        slippage = m * slip if market == M.future else turnover * slip
        p = b.side[held_dir][code]
        released = Q(number, p.number) * p.margin
        move = price - p.cost if held_dir == DIR.buy else p.cost - price
        profit = move * number * m
        owed = -p.cost * number * m if market == M.option and held_dir == DIR.sell else 0
        p.number -= number
        p.margin -= released
        if p.number == 0:
            del b.side[held_dir][code]
        self.cash += released + profit + owed - fee - slippage
        b.fee += fee
        b.slippage += slippage
        b.close_profit += profit
        op = "证券卖出" if market == M.stock else "平仓"
        b.trans.append((date, code, op, number, price, turnover, fee))
        b.records.append((code, number, turnover, fee))
        margin, floating = b.margin(), b.floating(self.last)
        asset = self.cash + b.premium() + margin + floating
        self.close_lines.append((date, [cents(v) for v in (b.close_profit, margin, self.cash, floating, asset,
                                                            b.fee, b.slippage)]))

    def ex_date(self, date, events):
        """The day's dividends, bonus shares and rights issues; the rights purchases to fill."""
        b = self.books[M.stock]
        buys = []
        for code, p in list(b.side[DIR.buy].items()):
            if code not in events:
                continue
            dividend, rprice, transfer, qty = (Q(Decimal(v)) for v in events[code])
            num = p.number // 10
            if num <= 0:
                continue
            money = num * dividend * Q(9, 10)
            bonus = (num * transfer).__floor__()
            if dividend > 0:
                self.dividend_lines["dividend"].append([str(date), code, cents(num * dividend), cents(self.cash)])
            p.cost = (p.cost * p.number - money) / (p.number + bonus)
            if bonus > 0:
                p.number += bonus
                b.trans.append((date, code, "红股入账", bonus, None, Q(0), Q(0)))
                b.records.append((code, bonus, Q(0), Q(0)))
                self.dividend_lines["transfer"].append([str(date), code, str(bonus)])
            shares = (num * qty).__floor__()
            if shares > 0 and rprice > 0:  # the whole shares offered, at their price
                need = shares * rprice
                self.dividend_lines["qty_cost"].append([str(date), code, cents(need), cents(self.cash)])
                if self.cash > need:
                    buys.append((code, shares, rprice))
                    self.dividend_lines["buy"].append([str(date), code, cents(need), cents(self.cash)])
                else:
                    self.dividend_lines["buy_failed"].append([str(date), code, cents(need), cents(self.cash)])
            if money > 0:
                self.cash += money
                b.trans.append((date, code, "红利入账", 0, Q(0), money, Q(0)))
        for p in b.side[DIR.buy].values():
            p.margin = p.cost * p.number
        return buys

    def settle(self, date):
        for market, b in self.books.items():
            if market != M.option:
                old = b.margin()
                for dir, book in b.side.items():
                    for code, p in book.items():
                        p.margin = p.cost * p.number * b.mutil(code) * setting(market, code, "margin_rate")
                self.cash += old - b.margin()
            margin, floating = b.margin(), b.floating(self.last)
            asset = self.cash + b.premium() + margin + floating
            b.day.setdefault(date, (asset, b.close_profit + floating, margin, b.fee, b.slippage))


# --- the run ------------------------------------------------------------------------------------

def make_dc():
    stock = SimpleNamespace(hq=S.DictArrayRing(F.keys_stock_hq, F.dtype, 10),
                            k_day=S.DictArrayRing(F.keys_K, F.dtype, 200),
                            div=S.DictArray(F.keys_div, F.dtype), info=None)
    option = SimpleNamespace(hq=S.DictArrayRing(F.keys_option_hq, F.dtype, 10),
                             info=S.DataArray(F.keys_option_info, F.Option_info_types))
    for code, (cop, strike) in OPTIONS.items():
        option.info.append({"code": code, "name": code, "call_or_put": cop, "exercise_price": float(strike),
                            "underlying": UNDERLYING})
    future = SimpleNamespace(hq=S.DictArrayRing(F.keys_stock_hq, F.dtype, 10))
    return SimpleNamespace(stock=stock, option=option, future=future)


class Strategy:
    """Places the order planned for each record it is shown."""

    def __init__(self):
        self.plan = []

    def on_tick(self, market, type, data):
        if self.plan:
            self.plan.pop(0)()

    def on_timer(self, **kwargs):
        pass

    def on_finish(self, datetime):
        pass


def money(text):
    return Q(Decimal(text))


class Run:
    """One backtest in the current directory, of random days drawn from `seed` or of the days of
    `script`; `restart_after` rebuilds the broker from the record files after that day (an index
    into DAYS).

    A scripted day is a mapping: "div" {code: (dividend, rights price, bonus, rights) per ten, as
    texts}, "fills" [(market, method, code, number, price)], "close" {code: price text} (the
    day's last quotes), "uly" the option underlying's price text, "margin_rate" {futures code or
    prefix: the rate from that day on}. A fill's price is a text, a float the strategy computed, or
    a way to take it from the held position (`placed`)."""

    def __init__(self, seed=0, script=None, restart_after=None, computed=False):
        self.rng = random.Random(seed)
        # computed: some orders at floats the strategy works out (midpoints, averages, the held cost)
        self.computed = random.Random(-seed) if computed else None
        self.script = script
        self.days = DAYS[:len(script)] if script else DAYS
        self.model = Model()
        self.dc = make_dc()
        self.restart_after = restart_after
        self.ticks = {}
        self.held_records = []   # per day: position record lines of each market
        self.cash_seen = []
        self.faults = []
        self.new_broker()

    def new_broker(self, cash=None, files=None):
        env = {M.stock: {}, M.future: {}, M.option: {"underlying": "SH." + UNDERLYING}}
        capital = CapitalManager(INIT, CapitalPolicy.null_allocated)
        if cash is not None:
            capital.cash = cash
        self.tr = RB.ReplayBroker(env, self.dc, capital, None, None)  # removes the record files
        for name, data in (files or {}).items():
            with open(os.path.join("rec", name), "wb") as f:
                f.write(data)
        self.strategy = Strategy()
        self.tr.attach(self.strategy)
        self.engine = EventEngine()
        self.tr.register(self.engine)
        for unit in self.tr.c.values():
            unit.startup(self.days[0], self.days[-1])

    def price(self, market, code):
        tick, first = (STOCKS if market == M.stock else FUTURES).get(code, (Q(1, 10000), None))
        if code not in self.ticks:
            self.ticks[code] = first if first else self.rng.randint(400, 2000)
        step = max(1, self.ticks[code] // 150)
        self.ticks[code] = max(step, self.ticks[code] + self.rng.randint(-step, step))
        return self.ticks[code] * tick

    def quote(self, market, code, date, time, price):
        # the shelf holds float32 closes: a quote is the shortest decimal of its float32
        self.model.last[code] = Q(Decimal(str(numpy.float32(float(price)))))
        shelf = self.dc.stock.hq if code == UNDERLYING else getattr(self.dc, market.name).hq
        record = {"code": code, "date": date, "time": time, "close": float(price)}
        shelf.append(record)
        return record

    def random_events(self):
        events = {}
        for code in self.model.books[M.stock].side[DIR.buy]:
            if self.rng.random() < 0.3:
                dividend = self.rng.choice(["0", "0.125", "0.495", "1.5", "2.3", "5"])
                transfer = self.rng.choice(["0", "0", "2", "3", "0.3", "5"])
                qty, rprice = self.rng.choice([("0", "0"), ("0", "0"), ("3", "5.00"), ("2", "8.88"),
                                               ("0.3", "3.5"), ("2.3", "0")])
                events[code] = (dividend, rprice, transfer, qty)
        return events

    def random_fills(self):
        """Random orders, each drawn after the one before was booked in the model."""
        rng, model = self.rng, self.model
        for _ in range(rng.randint(3, 9)):
            market = rng.choice([M.stock, M.stock, M.future, M.option])
            book = model.books[market]
            if market == M.stock:
                code, dir = rng.choice(list(STOCKS)), DIR.buy
            else:
                code, dir = rng.choice(list(FUTURES if market == M.future else OPTIONS)), rng.choice([DIR.buy, DIR.sell])
            held = book.side[dir].get(code)
            if held and rng.random() < 0.45:
                number = held.number if rng.random() < 0.3 else rng.randint(1, held.number)
                method = "close_buy" if dir == DIR.buy else "close_sell"
            else:
                number = (100 * rng.randint(1, 30) if rng.random() < 0.7 else rng.randint(1, 3000)) \
                    if market == M.stock else rng.randint(1, 5 if market == M.future else 12)
                method = "open_buy" if dir == DIR.buy else "open_sell"
            price = self.price(market, code)
            if self.computed and self.computed.random() < 0.4:
                price = self.computed_price(market, code, dir, held, method, price)
            yield market, method, code, number, price

    def computed_price(self, market, code, dir, held, method, price):
        """A float the strategy works out near `price`: a midpoint, an average of three prices, or
        from the held position: its price as the book hands it out, or a float computed from it."""
        tick = (STOCKS if market == M.stock else FUTURES).get(code, (Q(1, 10000), None))[0]
        way = self.computed.choice(["midpoint", "average", "held", "held float"] if held else ["midpoint", "average"])
        if way == "midpoint":
            return (float(price) + float(price + tick)) / 2
        if way == "average":
            return (float(price) + 2 * float(price + tick)) / 3
        return ("cost" if way == "held" else "cost float", code, dir)

    def placed(self, market, price):
        """(the price the model books, the price the strategy passes) of a fill's price: a text or a
        Fraction, passed as its float; a float the strategy computed, booked as its shortest
        decimal; ("cost", code, dir): the held position's price as the book hands it out, booked
        as the exact cost; ("cost float", code, dir): a float computed from it, its shortest decimal."""
        if isinstance(price, str):
            price = money(price)
        if isinstance(price, Q):
            return price, float(price)
        if isinstance(price, float):
            return Q(Decimal(repr(price))), price
        way, code, dir = price
        held = self.tr.c[market].positions.get_pos_by_id(code, dir).price
        if way == "cost":
            return self.model.books[market].side[dir][code].cost, held
        computed = held * 1.0
        assert type(computed) is float
        return Q(Decimal(repr(computed))), computed

    def day(self, i):
        date, tr, model = self.days[i], self.tr, self.model
        plan = self.script[i] if self.script else {}
        for prefix, rate in plan.get("margin_rate", {}).items():  # the account's rate from this day on
            Config.future.overrides[prefix] = dict(Config.future.overrides.get(prefix, {}), margin_rate=rate)
        time = 93000000
        uly = money(plan["uly"]) if "uly" in plan else Q(self.rng.randint(2550, 2700), 1000)
        self.quote(M.stock, UNDERLYING, date, time, uly)
        events = plan.get("div", {}) if self.script else self.random_events()
        for code, (dividend, rprice, transfer, qty) in events.items():
            self.dc.stock.div.append({"code": code, "date": date, "dividend": float(dividend),
                                      "price": float(rprice), "transfer": float(transfer),
                                      "qty": float(qty), "reg_date": date})
        buys = model.ex_date(date, events)
        try:  # the day begins: ex-dates
            self.engine.manual_run(Event(define.EVENT_TIMER, {"date": date, "time": 91500000}))
        except Exception as e:
            self.faults.append(f"{date} day begin raised {type(e).__name__}: {e}")
        for code, shares, rprice in buys:  # the rights purchases, filled at once
            model.open(M.stock, date, code, DIR.buy, shares, rprice)
        fills = plan.get("fills", []) if self.script else self.random_fills()
        for market, method, code, number, price in fills:
            time += 1000
            price, placed = self.placed(market, price)
            record = self.quote(market, code, date, time, price)
            unit = tr.c[market]
            self.strategy.plan.append(lambda u=unit, m=method, c=code, n=number, p=placed: getattr(u, m)(c, n, p))
            self.engine.manual_run(Event(define.EVENT_TICK + "on_tick", {"market": market, "type": DT.hq,
                                                                         "datas": [record]}))
            dir = DIR.buy if method in ("open_buy", "close_buy") else DIR.sell
            if method.startswith("open"):
                model.open(market, date, code, dir, number, price)
            else:
                model.close(market, date, code, dir, number, price)
        time = 150000000
        for market in (M.stock, M.future, M.option):
            if self.script:
                closes = [(c, money(p)) for c, p in plan.get("close", {}).items()
                          if (market == M.stock) == (c in STOCKS) and (market == M.option) == (c in OPTIONS)]
            else:
                closes = [(c, self.price(market, c)) for c in sorted({c for s in model.books[market].side.values()
                                                                        for c in s})]
            for code, price in closes:
                self.quote(market, code, date, time, price)
        self.engine.manual_run(Event(define.EVENT_TICK + "on_day", {}))
        model.settle(date)
        self.cash_seen.append(tr.capital.get_cash())
        held = {}
        for market, unit in tr.c.items():
            unit.positions.wait_saves()
            path = f"rec/{market.value}_postion.rec"
            held[market] = open(path, encoding="utf-8").read().splitlines() if os.path.exists(path) else []
        self.held_records.append(held)
        self.check_positions(date, held)
        if i == self.restart_after:
            tr.wait_saves()  # the order files too: the restarted run loads them
            kept = {p: open(os.path.join("rec", p), "rb").read() for p in os.listdir("rec") if p.endswith(".rec")}
            self.new_broker(tr.capital.get_cash(), kept)

    def go(self):
        hook = sys.excepthook
        sys.excepthook = lambda t, v, tb: self.faults.append(f"day begin raised {t.__name__}: {v}")
        try:
            for i in range(len(self.days)):
                self.day(i)
            for unit in self.tr.c.values():
                unit.stop(self.days[-1])
        finally:
            sys.excepthook = hook
        log.close_all()
        return self

    def check_positions(self, date, held):
        for market, lines in held.items():
            b = self.model.books[market]
            want = [(c, d, p) for d in (DIR.buy, DIR.sell) for c, p in b.side[d].items()]
            got = [ln.split("\t") for ln in lines]
            if len(got) != len(want):
                self.faults.append(f"{date} {market.value}_postion.rec: {len(got)} lines, expected {len(want)}")
                continue
            for (code, dir, p), f in zip(want, got):
                where = f"{date} {market.value}_postion.rec {code}"
                if (f[0], int(f[3]), int(f[5])) != (code, dir.value, p.number):
                    self.faults.append(f"{where}: code/dir/number {f[0]} {f[3]} {f[5]}, expected {dir.value} {p.number}")
                    continue
                if float(f[4]) != float(p.cost):
                    self.faults.append(f"{where}: price {f[4]}, exact {dec_or_fraction(p.cost)} "
                                       f"(nearest double {float(p.cost)!r})")
                if float(f[7]) != float(p.margin):
                    self.faults.append(f"{where}: margin {f[7]}, exact {dec_or_fraction(p.margin)} "
                                       f"(nearest double {float(p.margin)!r})")


def dec_or_fraction(x):
    """Its decimal when it has a finite one, else the fraction."""
    d = x.denominator
    while d % 2 == 0:
        d //= 2
    while d % 5 == 0:
        d //= 5
    return dec(x) if d == 1 else str(x)


# --- reading what was printed ----------------------------------------------------------------------

def lines(channel):
    path = os.path.join("log", channel + ".log")
    if not os.path.exists(path):
        return []
    rows = [ln.split("\t") for ln in open(path, encoding="utf-8").read().splitlines()]
    return [r for r in rows if r[0].isdigit()]  # not the headers


def near(text, exact, places):
    """A figure printed with `places` decimals is a rounding of the exact value (either way at a tie)."""
    return abs(Q(Decimal(text)) - exact) <= Q(1, 2 * 10 ** places)


def compare(run):
    model, faults = run.model, list(run.faults)
    got = lines(define.LOG_CLOSE_PROFIT)
    want = model.close_lines
    names = ["close profit", "margin", "cash", "floating", "asset", "fee", "slippage"]
    if len(got) != len(want):
        faults.append(f"close_profit: {len(got)} lines, expected {len(want)}")
    for n, ((date, fields), line) in enumerate(zip(want, got)):
        for name, w, g in zip(names, fields, line[1:]):
            if w != g:
                faults.append(f"close_profit line {n + 1} ({date}) {name}: printed {g}, exact {w}")
    for market, b in model.books.items():
        day_lines = lines(f"{market.value}_{define.LOG_DAY_NET_VALUE}")
        cols = (9, 10, 11, 12, 13) if market == M.stock else (3, 4, 5, 6, 7)
        if sorted({int(ln[0]) for ln in day_lines}) != sorted(b.day):
            faults.append(f"{market.value} day lines for {sorted({ln[0] for ln in day_lines})}")
        drawdown, peak = {}, None
        for d in sorted(b.day):  # from the highest net value so far
            peak = b.day[d][0] if peak is None else max(peak, b.day[d][0])
            drawdown[d] = 1 - b.day[d][0] / peak
        for ln in day_lines:
            values = b.day.get(int(ln[0]))
            if values is None:
                continue
            if not near(ln[2], drawdown[int(ln[0])], 4):
                faults.append(f"{market.value} day line {ln[0]} drawdown {ln[2]}, exact {float(drawdown[int(ln[0])])}")
            for name, c, v in zip(["asset", "profit", "margin", "fee", "slippage"], cols, values):
                if ln[c] != cents(v):
                    faults.append(f"{market.value} day line {ln[0]} {name}: printed {ln[c]}, exact {cents(v)}")
            if not near(ln[1], values[0] / INIT, 4):
                faults.append(f"{market.value} day line {ln[0]} net value {ln[1]}, exact {dec(values[0] / INIT)}")
        compare_trans(market, b, faults)
        compare_summary(market, b, faults)
    for key, want in model.dividend_lines.items():
        got = lines(getattr(define, "LOG_DIVIEND_" + ("DIVIEND" if key == "dividend" else key.upper())))
        if key in ("qty_cost", "buy", "buy_failed"):  # a rights issue of no whole share buys nothing
            got = [ln for ln in got if ln[2] != "0.00"]
        if key == "transfer":  # nor does a bonus of no whole share
            got = [ln for ln in got if ln[2] != "0"]
        if got != want:
            faults.append(f"dividend_{key}: printed {got}, exact {want}")
    return faults


def compare_trans(market, b, faults):
    got = lines(f"{market.value}_{define.LOG_TRANSECTION}")
    if len(got) != len(b.trans):
        faults.append(f"{market.value}_transection: {len(got)} lines, expected {len(b.trans)}")
    for n, (want, line) in enumerate(zip(b.trans, got)):
        date, code, op, number, price, turnover, fee = want
        if market == M.option:
            fields = dict(op=line[8], number=line[6], price=line[5], turnover=line[7], fee=line[9])
        else:
            fields = dict(op=line[4], number=line[6], price=line[7], turnover=line[8], fee=line[9])
        places = 4 if market == M.option else 3
        expect = dict(op=op, number=str(number), turnover=cents(turnover), fee=cents(fee),
                      price=fields["price"] if price is None else "%.*f" % (places, Decimal(dec(price))))
        for key in ("op", "number", "price", "turnover", "fee"):
            if fields[key] != expect[key]:
                faults.append(f"{market.value}_transection line {n + 1} ({date} {code} {op}) {key}: "
                              f"printed {fields[key]}, exact {expect[key]}")
    path = f"rec/{market.value}_tran.rec"
    rec = [ln.split("\t") for ln in open(path, encoding="utf-8").read().splitlines()] if os.path.exists(path) else []
    want = [(c, str(n), cents(t), cents(f)) for c, n, t, f in b.records]
    got = [(f[2], f[8], f[9], f[10]) for f in rec]
    if got != want:
        first = next((k for k, (w, g) in enumerate(zip(want, got)) if w != g), min(len(want), len(got)))
        faults.append(f"{market.value}_tran.rec from record {first + 1}: printed {got[first:first + 2]}, "
                      f"exact {want[first:first + 2]} ({len(got)} vs {len(want)} records)")


def compare_summary(market, b, faults):
    got = lines(f"{market.value}_{define.LOG_SUMMARY_REPORT}")
    days = sorted(b.day)
    nv = {d: b.day[d][0] / INIT for d in days}
    months, years, last_m, last_y = [], [], Q(1), Q(1)
    for prev, d in zip(days, days[1:] + [None]):
        if d is None or d // 100 != prev // 100:
            months.append((prev // 100, nv[prev] / last_m))
            last_m = nv[prev]
        if d is None or d // 10000 != prev // 10000:
            years.append((prev // 10000, nv[prev] / last_y))
            last_y = nv[prev]
    rows = [ln for ln in got if len(ln) == 2]
    if len(rows) != len(months) + len(years):
        faults.append(f"{market.value} summary: {len(rows)} period lines, expected {len(months) + len(years)}")
        return
    for (period, ratio), (p, pct) in zip(months + years, rows):
        exact = (ratio - 1) * 100
        text = pct.rstrip("%")
        if p != str(period) or not near(text, exact, 3) or (text.startswith("-") and Q(Decimal(text)) == 0):
            faults.append(f"{market.value} summary {period}: printed {pct}, exact {float(exact):.6f}%")


def report(faults, limit=30):
    """Printed figures first, then the record doubles that are not the exact value's."""
    faults = sorted(dict.fromkeys(faults), key=lambda f: "_postion.rec" in f)
    return "\n".join(faults[:limit]) + (f"\n... {len(faults) - limit} more" if len(faults) > limit else "")


@pytest.fixture
def where(tmp_path, monkeypatch):
    """A fresh directory per run, its log/ and rec/ its own."""
    monkeypatch.setattr(log.class_log, "enable", False)
    monkeypatch.setattr(log, "_log_mode", "a")  # a channel opened again keeps its lines
    monkeypatch.setattr(log, "_log_time_prifix", False)
    monkeypatch.setattr(log, "_log_rotating", False)

    def enter(name):
        d = tmp_path / name
        (d / "log").mkdir(parents=True)
        (d / "rec").mkdir()
        log.close_all()
        monkeypatch.chdir(d)
        monkeypatch.setattr(sys, "argv", [str(d / "main.py")])
        return d
    yield enter
    log.close_all()


def seeds():
    extra = int(os.environ.get("QT_MONEY_SEEDS", "0"))
    return TABLE_SEEDS + [s for s in range(10000, 10000 + extra) if s not in TABLE_SEEDS]


@pytest.mark.parametrize("seed", seeds())
def test_every_printed_money_field_equals_the_exact_model(use_stock_db, where, seed):
    where("run")
    run = Run(seed).go()
    faults = compare(run)
    assert not faults, f"seed {seed}:\n" + report(faults)


BANK, FUND = "SH.600000", "SH.510300"
# Hand cases: the days of a script and the figures hand arithmetic gives for them, as
# (channel, line of the channel, field, printed text); the model checks every other field.
HAND_CASES = {
    # 2,900 at 11.13; 0.125 per ten credits 290 x 0.125 x 0.9 = 32.625, the cost becomes
    # (32,277 - 32.625) / 2,900 = 11.11875; all sold at 12.68: 1.56125 x 2,900 = 4,527.625.
    "ex-date cost": ([{"fills": [(M.stock, "open_buy", BANK, 2900, "11.13")]},
                      {"div": {BANK: ("0.125", "0", "0", "0")}, "fills": [(M.stock, "close_buy", BANK, 2900, "12.68")]}],
                     [(define.LOG_CLOSE_PROFIT, 0, 1, "4527.63")]),
    # 1,500 at 39.84, 0.495 cash and 2 bonus per ten: 66.825 credited, 300 shares, cost
    # (59,760 - 66.825) / 1,800; the 1,800 sold at 36.87 bring 66,366 - 59,693.175 = 6,672.825.
    "ex-date cost with bonus shares": ([{"fills": [(M.stock, "open_buy", BANK, 1500, "39.84")]},
                                        {"div": {BANK: ("0.495", "0", "2", "0")},
                                         "fills": [(M.stock, "close_buy", BANK, 1800, "36.87")]}],
                                       [(define.LOG_CLOSE_PROFIT, 0, 1, "6672.83")]),
    # 100 of a fund at 3.896; 2.3 cash per ten (20.70) and rights 3 per ten at 5.00: cost
    # 368.90 / 100, then 30 bought at 5.00: 518.90 / 130; 17 sold at 3.901 (-200.09 / 130), 2,700
    # bought at 3.903, the 2,813 sold at 3.906: the two closes make exactly -3.105.
    "ex-date, rights, part sale, average": (
        [{"fills": [(M.stock, "open_buy", FUND, 100, "3.896")]},
         {"div": {FUND: ("2.3", "5.00", "0", "3")},
          "fills": [(M.stock, "close_buy", FUND, 17, "3.901"), (M.stock, "open_buy", FUND, 2700, "3.903"),
                    (M.stock, "close_buy", FUND, 2813, "3.906")]}],
        [(define.LOG_CLOSE_PROFIT, 1, 1, "-3.11")]),
    # 1,001 at 1.235 and 1,000 sold: the margin left is the 1.235 of the last share.
    "margin left after a part close": ([{"fills": [(M.stock, "open_buy", FUND, 1001, "1.235"),
                                                   (M.stock, "close_buy", FUND, 1000, "1.240")]}],
                                       [(define.LOG_CLOSE_PROFIT, 0, 2, "1.24")]),
    # 15 shares get rights of 0.3 per ten: no whole share, nothing is bought and the day goes on.
    "rights of no whole share": ([{"fills": [(M.stock, "open_buy", BANK, 15, "10.00")]},
                                  {"div": {BANK: ("0", "5.00", "0", "0.3")},
                                   "fills": [(M.stock, "close_buy", BANK, 15, "10.10")]}],
                                 [(define.LOG_CLOSE_PROFIT, 0, 1, "1.50")]),
    # 15 shares get 0.3 bonus shares per ten: no whole share, nothing is booked.
    "bonus of no whole share": ([{"fills": [(M.stock, "open_buy", BANK, 15, "10.00")]},
                                 {"div": {BANK: ("1.5", "0", "0.3", "0")},
                                  "fills": [(M.stock, "close_buy", BANK, 15, "10.10")]}],
                                # 1.35 credited: cost (150 - 1.35) / 15 = 9.91; 0.19 x 15
                                [(define.LOG_CLOSE_PROFIT, 0, 1, "2.85")]),
    # Five buys of a fund, each followed by a part sale (the cost's denominator grows to about
    # 10^12), the rest valued at 3.873: the day's profit is what the sales and the rest bring less
    # what the buys cost, 29,580.982 + 1,191 x 3.873 - 34,076 = 117.725.
    "fund chain": ([{"fills": [(M.stock, method, FUND, n, p) for method, n, p in [
        ("open_buy", 2500, "3.852"), ("close_buy", 1061, "3.882"), ("open_buy", 3200, "3.880"),
        ("close_buy", 2934, "3.887"), ("open_buy", 1400, "3.868"), ("close_buy", 573, "3.898"),
        ("open_buy", 700, "3.884"), ("close_buy", 2889, "3.888"), ("open_buy", 1000, "3.896"),
        ("close_buy", 152, "3.893")]], "close": {FUND: "3.873"}}],
                   [(f"{M.stock.value}_{define.LOG_DAY_NET_VALUE}", 0, 10, "117.73")]),
    # 100 at 10.00 costs 0.30 fee and 0.10 slippage: a return of -0.000004 % prints 0.000%.
    "a return just below 0": ([{"fills": [(M.stock, "open_buy", BANK, 100, "10.00")], "close": {BANK: "10.00"}}],
                              [(f"{M.stock.value}_{define.LOG_SUMMARY_REPORT}", 0, 1, "0.000%")]),
    # Two buys of a fund, each followed by a part sale, the 752 left valued at 3.873: the cost
    # becomes 3,495.05 / 899, the close profits and the floating profit are fractions of it, and
    # their sum is 2,080.446 + 571.389 + 2,912.496 - 3,109.60 - 2,476.656 = -21.925.
    "part sales between buys": ([{"fills": [(M.stock, "open_buy", FUND, 800, "3.887"),
                                            (M.stock, "close_buy", FUND, 538, "3.867"),
                                            (M.stock, "open_buy", FUND, 637, "3.888"),
                                            (M.stock, "close_buy", FUND, 147, "3.887")], "close": {FUND: "3.873"}}],
                                [(f"{M.stock.value}_{define.LOG_DAY_NET_VALUE}", 0, 10, "-21.93")]),
    # rb at 3,501 and back at 3,504: 10,000,000 - 3,501 margin - 3.501 fee - 10 slippage, then
    # + 3,501 released + 30 profit - 3.504 fee - 10 slippage = 10,000,002.995 in cash.
    "futures cash at a half cent": ([{"fills": [(M.future, "open_buy", "rb1905", 1, "3501"),
                                                (M.future, "close_buy", "rb1905", 1, "3504")]}],
                                    [(define.LOG_CLOSE_PROFIT, 0, 3, "10000003.00")]),
    # A strategy's midpoint (5.627 + 5.628) / 2 is 5.6274999999999995: 483 bought at it, 1,032 at
    # 5.6275, 1,510 sold at 5.6275: the turnover is 1,510 x 5.6275 = 8,497.525 (the cost's float is
    # 5.6275's too, the sale price is still 5.6275).
    "a strategy's midpoint": ([{"fills": [(M.stock, "open_buy", BANK, 483, (5.627 + 5.628) / 2),
                                          (M.stock, "open_buy", BANK, 1032, "5.6275"),
                                          (M.stock, "close_buy", BANK, 1510, "5.6275")]}],
                              [(f"{M.stock.value}_{define.LOG_TRANSECTION}", 2, 8, "8497.53")]),
    # 1 at 8.031 and 2 at 8.032 cost 24.095 / 3 (8.031666666666666 as a float). 3 bought at the
    # position's price as the book hands it out are 24.095 (24.10); 3 at the strategy's own
    # average (8.031 + 2 x 8.032) / 3, the same float, are its shortest decimal: 24.094999999999998.
    "a strategy's average equal to the cost": (
        [{"fills": [(M.stock, "open_buy", FUND, 1, "8.031"), (M.stock, "open_buy", FUND, 2, "8.032"),
                    (M.stock, "open_buy", FUND, 3, ("cost", FUND, DIR.buy)),
                    (M.stock, "open_buy", FUND, 3, (8.031 + 2 * 8.032) / 3),
                    (M.stock, "close_buy", FUND, 9, ("cost float", FUND, DIR.buy))]}],
        [(f"{M.stock.value}_{define.LOG_TRANSECTION}", 2, 8, "24.10"),
         (f"{M.stock.value}_{define.LOG_TRANSECTION}", 3, 8, "24.09")]),
    # 1,000 at 48.37 and 1 at the strategy's 48.37 - 1e-14 (48.36999999999999) cost a hair less than
    # 48.37, whose float they share; 5,717 of a fund at 3.870. Quoted 48.37 and 3.875, the floating
    # profit is 1,001 x (48.37 - cost) + 5,717 x 0.005 = 28.58500000000001.
    "a quote whose float is the cost's": (
        [{"fills": [(M.stock, "open_buy", BANK, 1000, "48.37"), (M.stock, "open_buy", BANK, 1, 48.37 - 1e-14),
                    (M.stock, "open_buy", FUND, 5717, "3.870")], "close": {BANK: "48.37", FUND: "3.875"}},
         {"fills": [(M.stock, "open_buy", "SZ.000001", 100, "10.00"),
                    (M.stock, "close_buy", "SZ.000001", 100, "10.00")]}],
        [(define.LOG_CLOSE_PROFIT, 0, 4, "28.59")]),
    # futures long and short, part closes of an averaged short, a written and a bought option
    "futures and options": (
        [{"uly": "2.613", "fills": [(M.future, "open_buy", "rb1905", 3, "3501"), (M.future, "open_sell", "IF1903", 2, "3800.2"),
                                    (M.future, "open_sell", "IF1903", 1, "3801.4"), (M.option, "open_sell", "10001601", 3, "0.1242"),
                                    (M.option, "open_buy", "10001602", 2, "0.0571")],
          "close": {"rb1905": "3503", "IF1903": "3799.6", "10001601": "0.1251", "10001602": "0.0566"}},
         {"uly": "2.598", "fills": [(M.future, "close_sell", "IF1903", 2, "3797.8"), (M.future, "close_buy", "rb1905", 1, "3499"),
                                    (M.option, "close_sell", "10001601", 2, "0.1213"), (M.option, "close_buy", "10001602", 1, "0.0588")]}],
        # IF: cost (7,600.4 + 3,801.4) / 3 = 3,800.6; 2 bought back at 3,797.8: 2.8 x 2 x 300 = 1,680
        [(define.LOG_CLOSE_PROFIT, 0, 1, "1680.00")]),
}


@pytest.mark.parametrize("case", list(HAND_CASES))
def test_hand_cases(use_stock_db, where, case):
    script, figures = HAND_CASES[case]
    where("run")
    run = Run(script=script).go()
    faults = compare(run)
    for channel, n, field, text in figures:
        got = lines(channel)
        printed = got[n][field] if n < len(got) else None
        if printed != text:
            faults.append(f"{channel} line {n + 1} field {field + 1}: printed {printed}, by hand {text}")
    assert not faults, f"{case}:\n" + report(faults)


def restart_view(run):
    """What a restarted run must print as the whole run does: per close, margin, cash, floating and
    asset; per day and unit, asset and margin; per day, the positions (their cost to 1e-8, margin to
    the cent) and the cash to the cent."""
    close = [ln[2:6] for ln in lines(define.LOG_CLOSE_PROFIT)]
    days = {}
    for market in (M.stock, M.future, M.option):
        cols = (9, 11) if market == M.stock else (3, 5)
        for ln in lines(f"{market.value}_{define.LOG_DAY_NET_VALUE}"):
            days.setdefault((market.value, ln[0]), [ln[c] for c in cols])
    held = [{m.value: [(f[0], f[3], f[5], f[6], "%.8f" % float(f[4]), cents(Q(Decimal(f[7]))))
                       for f in (ln.split("\t") for ln in day[m])] for m in day} for day in run.held_records]
    return close, days, held, [cents(Q(c)) for c in run.cash_seen]


@pytest.mark.parametrize("seed,after", RESTART_SEEDS)
def test_a_run_restarted_from_its_record_files_prints_the_whole_run(use_stock_db, where, seed, after):
    where("whole")
    whole = restart_view(Run(seed).go())
    where("restarted")
    restarted = restart_view(Run(seed, restart_after=after).go())
    for name, w, r in zip(["close-profit lines", "day lines", "position records", "cash"], whole, restarted):
        assert r == w, f"seed {seed}, restarted after {DAYS[after]}: {name} differ"


COMPUTED_SEEDS = list(range(1, 41))


@pytest.mark.parametrize("seed", COMPUTED_SEEDS)
def test_strategies_trading_at_floats_they_computed(use_stock_db, where, seed):
    """Some orders at midpoints and averages the strategy works out in floats, at the held
    position's price as the book hands it out, or at a float computed from that price."""
    where("run")
    run = Run(seed, computed=True).go()
    faults = compare(run)
    assert not faults, f"seed {seed}, computed prices:\n" + report(faults)


# --- the amounts the books hand out ------------------------------------------------------------

def printed():
    """The money a stock run printed: its close-profit, transaction and day lines, its transaction
    and position records (without the transaction numbers, which follow the clock)."""
    market = M.stock.value
    trans = [ln[:10] for ln in lines(f"{market}_{define.LOG_TRANSECTION}")]
    records = {}
    for name, fields in ((f"{market}_tran.rec", 11), (f"{market}_postion.rec", None)):
        with open(os.path.join("rec", name), encoding="utf-8") as f:
            records[name] = [ln.split("\t")[:fields] for ln in f.read().splitlines()]
    return lines(define.LOG_CLOSE_PROFIT), trans, lines(f"{market}_{define.LOG_DAY_NET_VALUE}"), records


class Settings:
    def get_mutil(self, code):
        return 1

    def get_margin_rate(self, code):
        return 1


def unrelated_amounts(n):
    """n amounts made and read by the books, none of them the ones a test holds."""
    book = Position.Positions(Settings(), M.stock, None)
    cash = CapitalManager(INIT, CapitalPolicy.null_allocated)
    for i in range(n // 2):
        book.calc_profit("X", 8.05, 24.095 / 3 + i * 1e-9, 3, DIR.sell)
        cash.add_cash((i % 97) / 3)


def test_the_same_calls_give_the_same_results_whatever_came_before(use_stock_db, where):
    where("first")
    script, _ = HAND_CASES["a strategy's midpoint"]
    Run(script=script).go()
    first = printed()
    book = Position.Positions(Settings(), M.stock, None)
    book.add_position(20190124, FUND, 8.031, 1)
    book.add_position(20190124, FUND, 8.032, 2)
    cost = book.get_pos_by_id(FUND).price
    own = (8.031 + 2 * 8.032) / 3
    assert own == cost and type(own) is float and type(cost) is not float

    def calls():
        return [(r, type(r)) for r in (book.calc_profit(FUND, 8.03, cost, 3, DIR.sell),
                                       book.calc_profit(FUND, 8.03, own, 3, DIR.sell),
                                       book.calc_one_profit(FUND, 8.03))]
    before = calls()
    # the book's cost gives -0.005 exactly; the strategy's own float is its shortest decimal
    assert [r for r, _ in before] == [-0.005, float(3 * (money("8.03") - Q(Decimal(repr(own))))), -0.005]
    unrelated_amounts(100_000)
    assert calls() == before
    for n in (1, 2):
        where(f"other{n}")
        Run(n).go()
    assert calls() == before
    where("again")
    Run(script=script).go()
    assert printed() == first
    assert lines(f"{M.stock.value}_{define.LOG_TRANSECTION}")[2][8] == "8497.53"


def test_an_amount_handed_out_behaves_as_its_float(in_tmp):
    book = Position.Positions(Settings(), M.stock, None)
    book.add_position(20190124, FUND, 8.031, 1)
    book.add_position(20190124, FUND, 8.032, 2)
    cost = book.get_pos_by_id(FUND).price
    plain = 24.095 / 3
    assert isinstance(cost, float) and cost == plain and hash(cost) == hash(plain)
    assert (repr(cost), str(cost), f"{cost:.4f}", json.dumps([cost])) == \
        (repr(plain), str(plain), f"{plain:.4f}", json.dumps([plain]))
    back = pickle.loads(pickle.dumps(cost))
    assert type(back) is float and back == plain
    assert copy.copy(cost) is cost and copy.deepcopy([cost])[0] is cost
    for computed in (cost + 0, cost * 1, -cost, +cost, abs(cost), float(cost), round(cost, 3), cost / 1):
        assert type(computed) is float
    with pytest.raises(TypeError):
        type(cost)(1.0)
    with pytest.raises(TypeError):
        float.__new__(type(cost), 1.0)
    with pytest.raises(TypeError):
        type("Sub", (type(cost),), {})
    # one type whichever module made it: the cash book takes the position book's cost exactly,
    # three of them are 24.095, a decimal again (a plain float)
    cash = CapitalManager(INIT, CapitalPolicy.null_allocated)
    for added in range(1, 4):
        cash.add_cash(cost)
        assert (type(cash.get_cash()) is float) == (added == 3)
    assert type(cash.get_cash()) is float and cash.get_cash() == 10_000_024.095


CALLBACK_THREAD = os.path.join(os.path.dirname(__file__), "fixtures", "callback_thread.c")
THREAD_CHILD = """
import ctypes, sys
from common.define import DIR, MARKET
from frame import Position
from frame.Capital import CapitalManager, CapitalPolicy

class Settings:
    def get_mutil(self, code):
        return 1

    def get_margin_rate(self, code):
        return 1

book = Position.Positions(Settings(), MARKET.stock, None)
cash = CapitalManager(1000, CapitalPolicy.null_allocated)
seen = []

def callback():
    book.add_position(20190124, "SH.510300", 8.031 + len(seen) * 0.001, 3)
    cost = book.get_pos_by_id("SH.510300").price
    cash.add_cash(book.calc_profit("SH.510300", 8.05, cost, 3, DIR.sell))
    seen.append((cost, cash.get_cash()))

lib = ctypes.PyDLL(sys.argv[1])
lib.run.argtypes = [ctypes.py_object, ctypes.c_int]
for _ in range(2):
    assert lib.run(callback, 3) == 0
print(len(seen), repr(float(seen[-1][1])))
"""


def test_money_calls_from_a_native_callback_thread(tmp_path):
    """A C library's thread entering Python once per callback (a new thread state each time)."""
    lib = tmp_path / "callback_thread.so"
    compiler = os.environ.get("CC", "cc")
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-I" + sysconfig.get_paths()["include"],
                    CALLBACK_THREAD, "-o", str(lib), "-lpthread"], check=True)
    (tmp_path / "rec").mkdir()
    (tmp_path / "log").mkdir()
    done = subprocess.run([sys.executable, "-c", THREAD_CHILD, str(lib)], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # six callbacks, each adding 3 at a price 0.001 up: cash 1000 + the six profits of 3 at the cost
    costs = [sum(Q(8031 + k, 1000) for k in range(n)) / n for n in range(1, 7)]
    want = 1000 + sum(3 * (Q(805, 100) - c) for c in costs)
    assert done.stdout.split() == ["6", repr(float(want))]


# rb held long and IF short over three days; the futures margin rate rises after the first day
# and falls after the second: each settlement revalues the margins and moves the cash by the
# difference, once.
RATE_CHANGES = [{"fills": [(M.future, "open_buy", "rb1905", 7, "3501"), (M.future, "open_sell", "IF1903", 2, "3800.2")]},
                {"margin_rate": {"rb": 0.15, "IF": 0.12}, "fills": [(M.future, "close_buy", "rb1905", 2, "3503")]},
                {"margin_rate": {"rb": 0.08}, "fills": [(M.future, "close_sell", "IF1903", 1, "3797.8")]},
                {"fills": [(M.future, "close_buy", "rb1905", 5, "3499")]}]


@pytest.mark.parametrize("after", [0, 1, 2])
def test_a_restart_after_a_margin_rate_change_prints_the_whole_run(use_stock_db, where, monkeypatch, after):
    base = dict(Config.future.overrides)
    monkeypatch.setattr(Config.future, "overrides", dict(base))
    where("whole")
    run = Run(script=RATE_CHANGES).go()
    faults = compare(run)
    assert not faults, report(faults)
    whole = restart_view(run)
    Config.future.overrides = dict(base)
    where("restarted")
    restarted = restart_view(Run(script=RATE_CHANGES, restart_after=after).go())
    for name, w, r in zip(["close-profit lines", "day lines", "position records", "cash"], whole, restarted):
        assert r == w, f"restarted after {DAYS[after]}: {name} differ"
