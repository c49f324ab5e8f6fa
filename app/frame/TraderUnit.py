"""Trader and trading-unit bases with the transaction book (stand-in for the
outside package), shared by the backtest and the live broker.

- `TraderImp(env, marketVault, capital, evt_trader, gateway)` builds one unit per
  market of the environment from the class table `_conf` of its subclass, hands
  replayed or live records to the strategy attached with `attach`, and offers
  the engine handlers `on_tick_event`, `on_timer_event` and `on_day`; its timer
  handler is registered on `evt_trader` at construction and calls `on_timer()`.
- `TradeUnit` keeps the unit's order, position and transaction books and
  answers the queries of `DealerCore.TradeUnitBase`.
- `Transactions` is the transaction book: it checks that a fill belongs to an
  order of the unit, books each fill number once, keeps the position book and
  writes `rec/<market>_tran.rec` (a journal: each save appends the fills booked
  since the last one) and the transaction log lines.
"""
import os
import sys

from common import define, log
from common.define import DIR, ORDER_STATUS, ORDER_TYPE, TRADE_TYPE
from frame import Object, Order, Position
from frame.DealerCore import TradeUnitBase
from frame.Record import Record


class Transactions(Record):
    """The transaction book of one unit."""

    def __init__(self, market, orders, positions):
        Record.__init__(self, os.path.join("rec", "%s_tran.rec" % market.value))
        self.market = market
        self.orders = orders
        self.positions = positions
        self.trans = {}  # fill number -> stTran, in booking order
        self._unsaved = []
        self.channel = "%s_%s" % (market.value, define.LOG_TRANSECTION)

    def on_load_rec_line(self, arrays):
        # Only the fill numbers come back: a reloaded fill is never booked again.
        if len(arrays) >= 13:
            self.trans.setdefault(arrays[12], None)

    def on_write_rec_line(self):
        for tran in self.trans.values():
            if tran is not None:
                yield self._fields(tran)

    @staticmethod
    def _fields(tran):
        return (tran.date, tran.tran_time, tran.code, tran.name or "____", tran.op_name or "____",
                tran.dir.value, tran.trade_type.value, "%.3f" % tran.price, tran.number_traded,
                "%.2f" % tran.turnover, "%.2f" % tran.commission, tran.order_no or "____",
                tran.tran_no or "____", tran.trade_code or "____")

    def save_record(self):
        """Appends the fills booked since the last save, one write for all of them."""
        if not self._unsaved:
            return
        lines = []
        for t in self._unsaved:
            fields = self._fields(t)
            line = "\t".join(map(str, fields))
            if line.count("\t") != len(fields) - 1 or "\n" in line:  # a field holds a tab or a newline
                line = "\t".join(str(v).replace("\t", "").replace("\n", "") for v in fields)
            lines.append(line)
        text = ("\n".join(lines) + "\n").encode("utf-8")
        flags = os.O_WRONLY | os.O_APPEND | os.O_CREAT
        try:
            fd = os.open(self.file_path, flags, 0o666)
        except FileNotFoundError:
            os.makedirs(os.path.dirname(self.file_path) or ".", exist_ok=True)
            fd = os.open(self.file_path, flags, 0o666)
        try:
            while text:
                text = text[os.write(fd, text):]
        finally:
            os.close(fd)
        self._unsaved.clear()

    def update_one(self, tran, check_order=True):
        """Books one fill. Opening: True. Closing: {"release_capital", "profit"}.
        A fill booked already, of a foreign order or without a position: False."""
        key = str(tran.tran_no)
        if key and key in self.trans:
            return False
        if check_order and self.orders.get_order_by_id(tran.order_no) is None:
            return False
        if tran.trade_type == TRADE_TYPE.open:
            held = self.positions.pos_buy.get(tran.code) if tran.dir == DIR.buy else None
            if not check_order and held is not None:
                # Bonus shares: more shares at the cost already reset.
                held.number += tran.number_traded
                self.positions.save_record()
            else:
                self.positions.add_position(tran.date, tran.code, tran.price, tran.number_traded,
                                            margin=tran.turnover, dir=tran.dir, name=tran.name)
            result = True
        else:
            closed = self.positions.remove_position(tran.date, tran.code, tran.price, tran.number_traded,
                                                    dir=tran.dir, name=tran.name)
            if closed is None:
                return False
            result = {"release_capital": closed[0], "profit": closed[2]}
        if key:
            self.trans[key] = tran
        self._unsaved.append(tran)
        self.logTran(date=tran.date, time=tran.tran_time, code=tran.code, name=tran.name,
                     op_name=tran.op_name, dir=tran.dir, num=tran.number_traded, price=tran.price,
                     margin=tran.turnover, commission=tran.commission, tran_no=tran.tran_no,
                     trade_code=tran.trade_code)
        return result

    def update_all(self, trans):
        """A list of fills reported by the trading service (an stTrans or a list)."""
        for tran in getattr(trans, "datas", trans):
            self.update_one(tran)
        self.save_record()

    def logTran(self, date, time, code, name, op_name, dir, num, price, margin, commission, tran_no,
                trade_code):
        log.WriteLog(self.channel, "%d\t%d\t%s\t%s\t%s\t%s\t%d\t%.3f\t%.2f\t%.2f\t%s\t%s" % (
            date, time, code, name, op_name, dir.name, num, price, margin, commission, tran_no, trade_code))


class TradeUnit(TradeUnitBase):
    """A trading unit of one market; subclasses set `market` and `config`."""

    market = None
    config = None

    def __init__(self, env, trader, dc, capital, gateway):
        self.env = env
        self.trader = trader
        self.dc = dc
        self.capital = capital
        self.gateway = gateway
        self._callback = None
        self.orders = Order.create_orders_manager(self.market, trader, dc)
        self.positions = Position.create_position_manager(self.market, dc, self.config)
        self.trans = Transactions(self.market, self.orders, self.positions)

    @property
    def callback(self):
        return self._callback

    # --- life cycle -------------------------------------------------------------
    def startup(self, begin_time, end_time):
        self.orders.startup()
        self.positions.startup()
        self.trans.startup()

    def day_begin(self, date):
        pass

    def day_settlement(self, settlement_day):
        self.orders.settlement(settlement_day)
        self.positions.settlement(settlement_day)

    def stop(self, date):
        pass

    # --- orders -------------------------------------------------------------------
    def _send_order(self, trade_type, dir, code, number, price, order_type=ORDER_TYPE.LIMIT):
        raise NotImplementedError("_send_order belongs to the broker's unit")

    def buy_one(self, code, number, price, order_type=ORDER_TYPE.LIMIT):
        return self._send_order(TRADE_TYPE.open, DIR.buy, code, number, price, order_type)

    def sell_one(self, code, number, price, order_type=ORDER_TYPE.LIMIT):
        return self._send_order(TRADE_TYPE.close, DIR.sell, code, number, price, order_type)

    def open_buy(self, code, number, price, order_type=ORDER_TYPE.LIMIT):
        return self._send_order(TRADE_TYPE.open, DIR.buy, code, number, price, order_type)

    def open_sell(self, code, number, price, order_type=ORDER_TYPE.LIMIT):
        return self._send_order(TRADE_TYPE.open, DIR.sell, code, number, price, order_type)

    def close_buy(self, code, number, price, order_type=ORDER_TYPE.LIMIT):
        """Closes a long position: sells to close."""
        return self._send_order(TRADE_TYPE.close, DIR.sell, code, number, price, order_type)

    def close_sell(self, code, number, price, order_type=ORDER_TYPE.LIMIT):
        """Closes a short position: buys to close."""
        return self._send_order(TRADE_TYPE.close, DIR.buy, code, number, price, order_type)

    _OPEN = (ORDER_STATUS.PENDING, ORDER_STATUS.TRADED_PART)

    def cancel_order(self, code, dir):
        """Cancels every open order of the code and side; True when one was cancelled or asked for."""
        def wanted(order):
            return order.code == code and (dir == DIR.both or order.dir == dir) and order.status in self._OPEN
        orders = [o for o in self.orders.orders_sending if wanted(o)]
        orders += [o for o in self.orders.orders_pending.values() if wanted(o)]
        result = False
        for order in orders:
            result = self._cancel_order(order) or result
        return result

    def cancel_order_by_no(self, local_no):
        for order in list(self.orders.orders_sending):
            if order.local_no == local_no:
                break
        else:
            order = self.orders.get_order_by_local_id(local_no)
        if order is None or order.status not in self._OPEN:
            return False
        return self._cancel_order(order)

    def _cancel_order(self, order):
        """One open order. Without a gateway (a local fill engine) it is cancelled at once.
        Otherwise the gateway gets an stCancelOrder carrying the order's current status,
        which the gateway hands back when the cancel never reaches the service, and the
        order waits as CANCEL_REQ for the service's answer. An order the service has not
        numbered yet cannot be cancelled there (False)."""
        if self.gateway is None:
            order.status = ORDER_STATUS.CANCELED
            self.orders.update_one(order)
            return True
        if not order.order_no:
            return False
        req = Object.stCancelOrder(order_no=order.order_no, gateway_name=self.market, status=order.status)
        order.status = ORDER_STATUS.CANCEL_REQ
        self.gateway.cancel_order(req)
        return True

    def get_orders(self, code, dir=DIR.both):
        return self.orders.get_orders(code, dir)

    def get_pending_order(self, code, dir=DIR.both):
        return self.orders.get_pending_order(code, dir)

    def get_all_pending_orders(self, dir=DIR.buy):
        return self.orders.get_all_pending_orders(dir)

    def get_sended_order(self, code, dir=DIR.both):
        for order in self.orders.orders_sending:
            if order.code == code and (dir == DIR.both or order.dir == dir):
                return order
        return None

    def get_traded_order(self, code, dir=DIR.both):
        return self.orders.get_traded_order(code, dir)

    def get_all_traded_orders(self, dir=DIR.buy):
        return self.orders.get_all_traded_orders(dir)

    def get_canceled_order(self, code, dir=DIR.both):
        return self.orders.get_canceled_order(code, dir)

    # --- market data --------------------------------------------------------------
    def _container(self):
        return getattr(self.dc, self.market.value, None)

    def get_code_data(self, code):
        hq = getattr(self._container(), "hq", None)
        return None if hq is None else hq[code]

    def get_last_price(self, code):
        """The last close of the code's quote series, 0 when there is none."""
        s = self.get_code_data(code)
        if s is None or len(s) == 0:
            return 0
        return s["close"][-1]

    def get_code_info(self, code):
        """{"name": ...} from the container's info records of the code, or None."""
        info = getattr(self._container(), "info", None)
        if info is None:
            return None
        try:
            rows = info[code]  # one series per code
        except (TypeError, KeyError, IndexError):
            rows = None
        if rows is None or getattr(rows, "size", 0) == 0:
            return None
        row = rows.iloc[0]
        return {"name": row.get("name") or code}

    # --- positions and money ------------------------------------------------------
    def _books(self, dir):
        if dir == DIR.buy:
            return (self.positions.pos_buy,)
        if dir == DIR.sell:
            return (self.positions.pos_sel,)
        return (self.positions.pos_buy, self.positions.pos_sel)

    def get_pos_codes(self, dir=DIR.both):
        return self.positions.get_pos_codes(dir)

    def get_pos_number(self, code, dir=DIR.both):
        return self.positions.get_pos_number(code, dir)

    def get_pos_margin(self, code, dir=DIR.both):
        return sum(book[code].margin for book in self._books(dir) if code in book)

    def get_total_margin(self, dir=DIR.both):
        return self.positions.calc_margin(dir)

    def get_pos_profit(self, dir=DIR.both):
        """Floating profit of the positions with a price; others count 0."""
        hq = getattr(self._container(), "hq", None)
        if hq is None:
            return 0.0
        total = 0.0
        calc = self.positions.calc_profit
        for book in self._books(dir):
            for code, pos in list(book.items()):
                s = hq[code]
                if s is None or len(s) == 0:
                    continue
                price = s["close"][-1]
                if price:
                    total += calc(code, price, pos.price, pos.number, DIR.sell if pos.dir == DIR.buy else DIR.buy)
        return total

    def get_pos_premium(self, dir=DIR.both):
        return 0.0

    def get_cash(self):
        return self.capital.get_cash()

    def get_asset(self):
        return self.get_cash() + self.get_pos_premium() + self.get_total_margin() + self.get_pos_profit()

    def update_margin(self, date):
        """(margin before, margin after) the revaluation of the position book."""
        old = self.positions.calc_margin()
        answer = self.positions.update_margin()
        if isinstance(answer, tuple):
            return answer
        return old, self.positions.calc_margin()


class TraderImp:
    """The trader base: one unit per market, records to the strategy."""

    _conf = {}

    def __init__(self, env, marketVault, capital, evt_trader, gateway):
        self.env = env
        self.dc = marketVault
        self.capital = capital
        self.evt_trader = evt_trader
        self.gateway = gateway
        self.policy = None
        self.tick_date = 0
        self.tick_time = 0
        self.settled_date = 0
        self.c = {}
        for market, cls in type(self)._conf.items():
            if market in env:
                self.c[market] = cls(env, self, marketVault, capital, gateway)
        if evt_trader is not None:
            evt_trader.register(define.EVENT_TIMER, self.on_timer_event)

    @property
    def _tick_time(self):
        return self.tick_time

    def attach(self, policy):
        """The strategy that receives records, timer events and day ends."""
        self.policy = policy

    # --- engine handlers ----------------------------------------------------------
    def on_tick_event(self, event):
        data = event.data
        market, type_ = data["market"], data["type"]
        on_tick = self.on_tick
        for rec in data["datas"]:
            self.tick_time = rec.get("time", self.tick_time)
            on_tick(market, type_, rec)

    def on_timer_event(self, event):
        data = event.data or {}
        date = data.get("date")
        if date and date != self.tick_date:
            self.day_begin(date)  # a day whose clock runs before (or without) any record
        self.tick_time = data.get("time", self.tick_time)
        if self.policy is not None:
            self.policy.on_timer(**data)
        self.on_timer()

    def on_day(self, event=None):
        """End of a trading day: the trader's day end, then every unit settles.
        A day that was never begun (no record, no timer) is not settled again."""
        date = self.tick_date
        if not date or date == self.settled_date:
            return
        self.settled_date = date
        self.day_end(date)
        for unit in self.c.values():
            unit.day_settlement(date)

    def register(self, engine):
        engine.register(define.EVENT_TICK + "on_tick", self.on_tick_event)
        engine.register(define.EVENT_TIMER, self.on_timer_event)
        engine.register(define.EVENT_TICK + "on_day", self.on_day)

    # --- hooks ----------------------------------------------------------------------
    def day_begin(self, date):
        self.tick_date = date
        for unit in self.c.values():
            unit.day_begin(date)

    def on_tick(self, market, type, data):
        date = data.get("date")
        if date and date != self.tick_date:
            # The first record of a live day. A unit whose day begin fails is
            # reported; the records still reach the strategy.
            try:
                self.day_begin(date)
            except Exception:
                sys.excepthook(*sys.exc_info())
        if self.policy is not None:
            self.policy.on_tick(market, type, data)
        self.on_tick_after(market, type, data)

    def on_tick_after(self, market, type, data):
        pass

    def on_timer(self):
        pass

    def day_end(self, date):
        if self.policy is not None:
            self.policy.on_finish(date)
