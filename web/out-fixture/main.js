var __defProp = Object.defineProperty;
var __export = (target, all) => {
  for (var name in all)
    __defProp(target, name, { get: all[name], enumerable: true });
};

// node_modules/preact/dist/preact.module.js
var n;
var l;
var u;
var t;
var i;
var r;
var o;
var e;
var f;
var c;
var a;
var s;
var h;
var p;
var v;
var y;
var d = {};
var w = [];
var _ = /acit|ex(?:s|g|n|p|$)|rph|grid|ows|mnc|ntw|ine[ch]|zoo|^ord|itera/i;
var g = Array.isArray;
function m(n2, l3) {
  for (var u4 in l3) n2[u4] = l3[u4];
  return n2;
}
function b(n2) {
  n2 && n2.parentNode && n2.parentNode.removeChild(n2);
}
function k(l3, u4, t4) {
  var i3, r3, o3, e3 = {};
  for (o3 in u4) "key" == o3 ? i3 = u4[o3] : "ref" == o3 ? r3 = u4[o3] : e3[o3] = u4[o3];
  if (arguments.length > 2 && (e3.children = arguments.length > 3 ? n.call(arguments, 2) : t4), "function" == typeof l3 && null != l3.defaultProps) for (o3 in l3.defaultProps) void 0 === e3[o3] && (e3[o3] = l3.defaultProps[o3]);
  return x(l3, e3, i3, r3, null);
}
function x(n2, t4, i3, r3, o3) {
  var e3 = { type: n2, props: t4, key: i3, ref: r3, __k: null, __: null, __b: 0, __e: null, __c: null, constructor: void 0, __v: null == o3 ? ++u : o3, __i: -1, __u: 0 };
  return null == o3 && null != l.vnode && l.vnode(e3), e3;
}
function S(n2) {
  return n2.children;
}
function C(n2, l3) {
  this.props = n2, this.context = l3;
}
function $(n2, l3) {
  if (null == l3) return n2.__ ? $(n2.__, n2.__i + 1) : null;
  for (var u4; l3 < n2.__k.length; l3++) if (null != (u4 = n2.__k[l3]) && null != u4.__e) return u4.__e;
  return "function" == typeof n2.type ? $(n2) : null;
}
function I(n2) {
  if (n2.__P && n2.__d) {
    var u4 = n2.__v, t4 = u4.__e, i3 = [], r3 = [], o3 = m({}, u4);
    o3.__v = u4.__v + 1, l.vnode && l.vnode(o3), q(n2.__P, o3, u4, n2.__n, n2.__P.namespaceURI, 32 & u4.__u ? [t4] : null, i3, null == t4 ? $(u4) : t4, !!(32 & u4.__u), r3), o3.__v = u4.__v, o3.__.__k[o3.__i] = o3, D(i3, o3, r3), u4.__e = u4.__ = null, o3.__e != t4 && P(o3);
  }
}
function P(n2) {
  if (null != (n2 = n2.__) && null != n2.__c) return n2.__e = n2.__c.base = null, n2.__k.some(function(l3) {
    if (null != l3 && null != l3.__e) return n2.__e = n2.__c.base = l3.__e;
  }), P(n2);
}
function A(n2) {
  (!n2.__d && (n2.__d = true) && i.push(n2) && !H.__r++ || r != l.debounceRendering) && ((r = l.debounceRendering) || o)(H);
}
function H() {
  try {
    for (var n2, l3 = 1; i.length; ) i.length > l3 && i.sort(e), n2 = i.shift(), l3 = i.length, I(n2);
  } finally {
    i.length = H.__r = 0;
  }
}
function L(n2, l3, u4, t4, i3, r3, o3, e3, f4, c3, a3) {
  var s3, h3, p3, v3, y3, _3, g3 = t4 && t4.__k || w, m3 = l3.length;
  for (f4 = T(u4, l3, g3, f4, m3), s3 = 0; s3 < m3; s3++) null != (p3 = u4.__k[s3]) && (h3 = -1 != p3.__i && g3[p3.__i] || d, p3.__i = s3, _3 = q(n2, p3, h3, i3, r3, o3, e3, f4, c3, a3), v3 = p3.__e, p3.ref && h3.ref != p3.ref && (h3.ref && J(h3.ref, null, p3), a3.push(p3.ref, p3.__c || v3, p3)), null == y3 && null != v3 && (y3 = v3), 4 & p3.__u ? (f4 = j(p3, f4, n2), h3.__e && (h3.__e = null)) : "function" == typeof p3.type && void 0 !== _3 ? f4 = _3 : v3 && (f4 = v3.nextSibling), p3.__u &= -7);
  return u4.__e = y3, f4;
}
function T(n2, l3, u4, t4, i3) {
  var r3, o3, e3, f4, c3, a3 = u4.length, s3 = a3, h3 = 0;
  for (n2.__k = new Array(i3), r3 = 0; r3 < i3; r3++) null != (o3 = l3[r3]) && "boolean" != typeof o3 && "function" != typeof o3 ? ("string" == typeof o3 || "number" == typeof o3 || "bigint" == typeof o3 || o3.constructor == String ? o3 = n2.__k[r3] = x(null, o3, null, null, null) : g(o3) ? o3 = n2.__k[r3] = x(S, { children: o3 }, null, null, null) : void 0 === o3.constructor && o3.__b > 0 ? o3 = n2.__k[r3] = x(o3.type, o3.props, o3.key, o3.ref ? o3.ref : null, o3.__v) : n2.__k[r3] = o3, f4 = r3 + h3, o3.__ = n2, o3.__b = n2.__b + 1, e3 = null, -1 != (c3 = o3.__i = O(o3, u4, f4, s3)) && (s3--, (e3 = u4[c3]) && (e3.__u |= 2)), null == e3 || null == e3.__v ? (-1 == c3 && (i3 > a3 ? h3-- : i3 < a3 && h3++), "function" != typeof o3.type && (o3.__u |= 4)) : c3 != f4 && (c3 == f4 - 1 ? h3-- : c3 == f4 + 1 ? h3++ : (c3 > f4 ? h3-- : h3++, o3.__u |= 4))) : n2.__k[r3] = null;
  if (s3) for (r3 = 0; r3 < a3; r3++) null != (e3 = u4[r3]) && 0 == (2 & e3.__u) && (e3.__e == t4 && (t4 = $(e3)), K(e3, e3));
  return t4;
}
function j(n2, l3, u4) {
  var t4, i3;
  if ("function" == typeof n2.type) {
    for (t4 = n2.__k, i3 = 0; t4 && i3 < t4.length; i3++) t4[i3] && (t4[i3].__ = n2, l3 = j(t4[i3], l3, u4));
    return l3;
  }
  n2.__e != l3 && (l3 && n2.type && !l3.parentNode && (l3 = $(n2)), l3 = u4.insertBefore(n2.__e, l3 || null));
  do {
    l3 = l3 && l3.nextSibling;
  } while (null != l3 && 8 == l3.nodeType);
  return l3;
}
function O(n2, l3, u4, t4) {
  var i3, r3, o3, e3 = n2.key, f4 = n2.type, c3 = l3[u4], a3 = null != c3 && 0 == (2 & c3.__u);
  if (null === c3 && null == e3 || a3 && e3 == c3.key && f4 == c3.type) return u4;
  if (t4 > (a3 ? 1 : 0)) {
    for (i3 = u4 - 1, r3 = u4 + 1; i3 >= 0 || r3 < l3.length; ) if (null != (c3 = l3[o3 = i3 >= 0 ? i3-- : r3++]) && 0 == (2 & c3.__u) && e3 == c3.key && f4 == c3.type) return o3;
  }
  return -1;
}
function z(n2, l3, u4) {
  "-" == l3[0] ? n2.setProperty(l3, null == u4 ? "" : u4) : n2[l3] = null == u4 ? "" : "number" != typeof u4 || _.test(l3) ? u4 : u4 + "px";
}
function N(n2, l3, u4, t4, i3) {
  var r3, o3;
  n: if ("style" == l3) if ("string" == typeof u4) n2.style.cssText = u4;
  else {
    if ("string" == typeof t4 && (n2.style.cssText = t4 = ""), t4) for (l3 in t4) u4 && l3 in u4 || z(n2.style, l3, "");
    if (u4) for (l3 in u4) t4 && u4[l3] == t4[l3] || z(n2.style, l3, u4[l3]);
  }
  else if ("o" == l3[0] && "n" == l3[1]) r3 = l3 != (l3 = l3.replace(s, "$1")), o3 = l3.toLowerCase(), l3 = o3 in n2 || "onFocusOut" == l3 || "onFocusIn" == l3 ? o3.slice(2) : l3.slice(2), n2.l || (n2.l = {}), n2.l[l3 + r3] = u4, u4 ? t4 ? u4[a] = t4[a] : (u4[a] = h, n2.addEventListener(l3, r3 ? v : p, r3)) : n2.removeEventListener(l3, r3 ? v : p, r3);
  else {
    if ("http://www.w3.org/2000/svg" == i3) l3 = l3.replace(/xlink(H|:h)/, "h").replace(/sName$/, "s");
    else if ("width" != l3 && "height" != l3 && "href" != l3 && "list" != l3 && "form" != l3 && "tabIndex" != l3 && "download" != l3 && "rowSpan" != l3 && "colSpan" != l3 && "role" != l3 && "popover" != l3 && l3 in n2) try {
      n2[l3] = null == u4 ? "" : u4;
      break n;
    } catch (n3) {
    }
    "function" == typeof u4 || (null == u4 || false === u4 && "-" != l3[4] ? n2.removeAttribute(l3) : n2.setAttribute(l3, "popover" == l3 && 1 == u4 ? "" : u4));
  }
}
function V(n2) {
  return function(u4) {
    if (this.l) {
      var t4 = this.l[u4.type + n2];
      if (null == u4[c]) u4[c] = h++;
      else if (u4[c] < t4[a]) return;
      return t4(l.event ? l.event(u4) : u4);
    }
  };
}
function q(n2, u4, t4, i3, r3, o3, e3, f4, c3, a3) {
  var s3, h3, p3, v3, y3, d3, _3, k3, x3, M, I2, P2, A3, H2, T3, j3, F = u4.type;
  if (void 0 !== u4.constructor) return null;
  128 & t4.__u && (c3 = !!(32 & t4.__u), o3 = [f4 = u4.__e = t4.__e]), (s3 = l.__b) && s3(u4);
  n: if ("function" == typeof F) {
    h3 = e3.length;
    try {
      if (x3 = u4.props, M = F.prototype && F.prototype.render, I2 = (s3 = F.contextType) && i3[s3.__c], P2 = s3 ? I2 ? I2.props.value : s3.__ : i3, t4.__c ? k3 = (p3 = u4.__c = t4.__c).__ = p3.__E : (M ? u4.__c = p3 = new F(x3, P2) : (u4.__c = p3 = new C(x3, P2), p3.constructor = F, p3.render = Q), I2 && I2.sub(p3), p3.state || (p3.state = {}), p3.__n = i3, v3 = p3.__d = true, p3.__h = [], p3._sb = []), M && null == p3.__s && (p3.__s = p3.state), M && null != F.getDerivedStateFromProps && (p3.__s == p3.state && (p3.__s = m({}, p3.__s)), m(p3.__s, F.getDerivedStateFromProps(x3, p3.__s))), y3 = p3.props, d3 = p3.state, p3.__v = u4, v3) M && null == F.getDerivedStateFromProps && null != p3.componentWillMount && p3.componentWillMount(), M && null != p3.componentDidMount && p3.__h.push(p3.componentDidMount);
      else {
        if (M && null == F.getDerivedStateFromProps && x3 !== y3 && null != p3.componentWillReceiveProps && p3.componentWillReceiveProps(x3, P2), u4.__v == t4.__v || !p3.__e && null != p3.shouldComponentUpdate && false === p3.shouldComponentUpdate(x3, p3.__s, P2)) {
          u4.__v != t4.__v && (p3.props = x3, p3.state = p3.__s, p3.__d = false), u4.__e = t4.__e, u4.__k = t4.__k, u4.__k.some(function(n3) {
            n3 && (n3.__ = u4);
          }), w.push.apply(p3.__h, p3._sb), p3._sb = [], p3.__h.length && e3.push(p3), f4 = $(t4);
          break n;
        }
        null != p3.componentWillUpdate && p3.componentWillUpdate(x3, p3.__s, P2), M && null != p3.componentDidUpdate && p3.__h.push(function() {
          p3.componentDidUpdate(y3, d3, _3);
        });
      }
      if (p3.context = P2, p3.props = x3, p3.__P = n2, p3.__e = false, A3 = l.__r, H2 = 0, M) p3.state = p3.__s, p3.__d = false, A3 && A3(u4), s3 = p3.render(p3.props, p3.state, p3.context), w.push.apply(p3.__h, p3._sb), p3._sb = [];
      else do {
        p3.__d = false, A3 && A3(u4), s3 = p3.render(p3.props, p3.state, p3.context), p3.state = p3.__s;
      } while (p3.__d && ++H2 < 25);
      p3.state = p3.__s, null != p3.getChildContext && (i3 = m(m({}, i3), p3.getChildContext())), M && !v3 && null != p3.getSnapshotBeforeUpdate && (_3 = p3.getSnapshotBeforeUpdate(y3, d3)), T3 = null != s3 && s3.type === S && null == s3.key ? E(s3.props.children) : s3, f4 = L(n2, g(T3) ? T3 : [T3], u4, t4, i3, r3, o3, e3, f4, c3, a3), p3.base = u4.__e, u4.__u &= -161, p3.__h.length && e3.push(p3), k3 && (p3.__E = p3.__ = null);
    } catch (n3) {
      if (e3.length = h3, u4.__v = null, c3 || null != o3) {
        if (n3.then) {
          for (u4.__u |= c3 ? 160 : 128; f4 && 8 == f4.nodeType && f4.nextSibling; ) f4 = f4.nextSibling;
          null != o3 && (o3[o3.indexOf(f4)] = null), u4.__e = f4;
        } else if (null != o3) for (j3 = o3.length; j3--; ) b(o3[j3]);
      } else u4.__e = t4.__e;
      null == u4.__k && (u4.__k = t4.__k || []), n3.then || B(u4), l.__e(n3, u4, t4);
    }
  } else null == o3 && u4.__v == t4.__v ? (u4.__k = t4.__k, u4.__e = t4.__e) : f4 = u4.__e = G(t4.__e, u4, t4, i3, r3, o3, e3, c3, a3);
  return (s3 = l.diffed) && s3(u4), 128 & u4.__u ? void 0 : f4;
}
function B(n2) {
  n2 && (n2.__c && (n2.__c.__e = true), n2.__k && n2.__k.some(B));
}
function D(n2, u4, t4) {
  for (var i3 = 0; i3 < t4.length; i3++) J(t4[i3], t4[++i3], t4[++i3]);
  l.__c && l.__c(u4, n2), n2.some(function(u5) {
    try {
      n2 = u5.__h, u5.__h = [], n2.some(function(n3) {
        n3.call(u5);
      });
    } catch (n3) {
      l.__e(n3, u5.__v);
    }
  });
}
function E(n2) {
  return "object" != typeof n2 || null == n2 || n2.__b > 0 ? n2 : g(n2) ? n2.map(E) : void 0 !== n2.constructor ? null : m({}, n2);
}
function G(u4, t4, i3, r3, o3, e3, f4, c3, a3) {
  var s3, h3, p3, v3, y3, w3, _3, m3 = i3.props || d, k3 = t4.props, x3 = t4.type;
  if ("svg" == x3 ? o3 = "http://www.w3.org/2000/svg" : "math" == x3 ? o3 = "http://www.w3.org/1998/Math/MathML" : o3 || (o3 = "http://www.w3.org/1999/xhtml"), null != e3) {
    for (s3 = 0; s3 < e3.length; s3++) if ((y3 = e3[s3]) && "setAttribute" in y3 == !!x3 && (x3 ? y3.localName == x3 : 3 == y3.nodeType)) {
      u4 = y3, e3[s3] = null;
      break;
    }
  }
  if (null == u4) {
    if (null == x3) return document.createTextNode(k3);
    u4 = document.createElementNS(o3, x3, k3.is && k3), c3 && (l.__m && l.__m(t4, e3), c3 = false), e3 = null;
  }
  if (null == x3) m3 === k3 || c3 && u4.data == k3 || (u4.data = k3);
  else {
    if (e3 = "textarea" == x3 && null != k3.defaultValue ? null : e3 && n.call(u4.childNodes), !c3 && null != e3) for (m3 = {}, s3 = 0; s3 < u4.attributes.length; s3++) m3[(y3 = u4.attributes[s3]).name] = y3.value;
    for (s3 in m3) y3 = m3[s3], "dangerouslySetInnerHTML" == s3 ? p3 = y3 : "children" == s3 || s3 in k3 || "value" == s3 && "defaultValue" in k3 || "checked" == s3 && "defaultChecked" in k3 || N(u4, s3, null, y3, o3);
    for (s3 in k3) y3 = k3[s3], "children" == s3 ? v3 = y3 : "dangerouslySetInnerHTML" == s3 ? h3 = y3 : "value" == s3 ? w3 = y3 : "checked" == s3 ? _3 = y3 : c3 && "function" != typeof y3 || m3[s3] === y3 || N(u4, s3, y3, m3[s3], o3);
    if (h3) c3 || p3 && (h3.__html == p3.__html || h3.__html == u4.innerHTML) || (u4.innerHTML = h3.__html), t4.__k = [];
    else if (p3 && (u4.innerHTML = ""), L("template" == t4.type ? u4.content : u4, g(v3) ? v3 : [v3], t4, i3, r3, "foreignObject" == x3 ? "http://www.w3.org/1999/xhtml" : o3, e3, f4, e3 ? e3[0] : i3.__k && $(i3, 0), c3, a3), null != e3) for (s3 = e3.length; s3--; ) b(e3[s3]);
    c3 && "textarea" != x3 || (s3 = "value", "progress" == x3 && null == w3 ? u4.removeAttribute("value") : null != w3 && (w3 !== u4[s3] || "progress" == x3 && !w3 || "option" == x3 && w3 != m3[s3]) && N(u4, s3, w3, m3[s3], o3), s3 = "checked", null != _3 && _3 != u4[s3] && N(u4, s3, _3, m3[s3], o3));
  }
  return u4;
}
function J(n2, u4, t4) {
  try {
    if ("function" == typeof n2) {
      var i3 = "function" == typeof n2.__u;
      i3 && n2.__u(), i3 && null == u4 || (n2.__u = n2(u4));
    } else n2.current = u4;
  } catch (n3) {
    l.__e(n3, t4);
  }
}
function K(n2, u4, t4) {
  var i3, r3;
  if (l.unmount && l.unmount(n2), (i3 = n2.ref) && (i3.current && i3.current != n2.__e || J(i3, null, u4)), null != (i3 = n2.__c)) {
    if (i3.componentWillUnmount) try {
      i3.componentWillUnmount();
    } catch (n3) {
      l.__e(n3, u4);
    }
    i3.base = i3.__P = i3.__n = null;
  }
  if (i3 = n2.__k) for (r3 = 0; r3 < i3.length; r3++) i3[r3] && K(i3[r3], u4, t4 || "function" != typeof n2.type);
  t4 || b(n2.__e), n2.__c = n2.__ = n2.__e = void 0;
}
function Q(n2, l3, u4) {
  return this.constructor(n2, u4);
}
function R(u4, t4, i3) {
  var r3, o3, e3, f4;
  t4 == document && (t4 = document.documentElement), l.__ && l.__(u4, t4), o3 = (r3 = "function" == typeof i3) ? null : i3 && i3.__k || t4.__k, e3 = [], f4 = [], q(t4, u4 = (!r3 && i3 || t4).__k = k(S, null, [u4]), o3 || d, d, t4.namespaceURI, !r3 && i3 ? [i3] : o3 ? null : t4.firstChild ? n.call(t4.childNodes) : null, e3, !r3 && i3 ? i3 : o3 ? o3.__e : t4.firstChild, r3, f4), D(e3, u4, f4), u4.props.children = null;
}
function X(n2) {
  function l3(n3) {
    var u4, t4;
    return this.getChildContext || (u4 = /* @__PURE__ */ new Set(), (t4 = {})[l3.__c] = this, this.getChildContext = function() {
      return t4;
    }, this.componentWillUnmount = function() {
      u4 = null;
    }, this.shouldComponentUpdate = function(n4) {
      this.props.value != n4.value && u4.forEach(function(n5) {
        n5.__e = true, A(n5);
      });
    }, this.sub = function(n4) {
      u4.add(n4);
      var l4 = n4.componentWillUnmount;
      n4.componentWillUnmount = function() {
        u4 && u4.delete(n4), l4 && l4.call(n4);
      };
    }), n3.children;
  }
  return l3.__c = "__cC" + y++, l3.__ = n2, l3.Provider = l3.__l = (l3.Consumer = function(n3, l4) {
    return n3.children(l4);
  }).contextType = l3, l3;
}
n = w.slice, l = { __e: function(n2, l3, u4, t4) {
  for (var i3, r3, o3; l3 = l3.__; ) if ((i3 = l3.__c) && !i3.__) try {
    if ((r3 = i3.constructor) && null != r3.getDerivedStateFromError && (i3.setState(r3.getDerivedStateFromError(n2)), o3 = i3.__d), null != i3.componentDidCatch && (i3.componentDidCatch(n2, t4 || {}), o3 = i3.__d), o3) return i3.__E = i3;
  } catch (l4) {
    n2 = l4;
  }
  throw n2;
} }, u = 0, t = function(n2) {
  return null != n2 && void 0 === n2.constructor;
}, C.prototype.setState = function(n2, l3) {
  var u4;
  u4 = null != this.__s && this.__s != this.state ? this.__s : this.__s = m({}, this.state), "function" == typeof n2 && (n2 = n2(m({}, u4), this.props)), n2 && m(u4, n2), null != n2 && this.__v && (l3 && this._sb.push(l3), A(this));
}, C.prototype.forceUpdate = function(n2) {
  this.__v && (this.__e = true, n2 && this.__h.push(n2), A(this));
}, C.prototype.render = S, i = [], o = "function" == typeof Promise ? Promise.prototype.then.bind(Promise.resolve()) : setTimeout, e = function(n2, l3) {
  return n2.__v.__b - l3.__v.__b;
}, H.__r = 0, f = Math.random().toString(8), c = "__d" + f, a = "__a" + f, s = /(PointerCapture)$|Capture$/i, h = 0, p = V(false), v = V(true), y = 0;

// node_modules/preact/hooks/dist/hooks.module.js
var t2;
var r2;
var u2;
var i2;
var o2 = 0;
var f2 = [];
var c2 = l;
var e2 = c2.__b;
var a2 = c2.__r;
var v2 = c2.diffed;
var l2 = c2.__c;
var m2 = c2.unmount;
var p2 = c2.__;
function s2(n2, t4) {
  c2.__h && c2.__h(r2, n2, o2 || t4), o2 = 0;
  var u4 = r2.__H || (r2.__H = { __: [], __h: [] });
  return n2 >= u4.__.length && u4.__.push({}), u4.__[n2];
}
function d2(n2) {
  return o2 = 1, y2(D2, n2);
}
function y2(n2, u4, i3) {
  var o3 = s2(t2++, 2);
  if (o3.t = n2, !o3.__c && (o3.__ = [i3 ? i3(u4) : D2(void 0, u4), function(n3) {
    var t4 = o3.__N ? o3.__N[0] : o3.__[0], r3 = o3.t(t4, n3);
    t4 !== r3 && (o3.__N = [r3, o3.__[1]], o3.__c.setState({}));
  }], o3.__c = r2, !r2.__f)) {
    var f4 = function(n3, t4, r3) {
      if (!o3.__c.__H) return true;
      var u5 = false, i4 = o3.__c.props !== n3;
      if (o3.__c.__H.__.some(function(n4) {
        if (n4.__N) {
          u5 = true;
          var t5 = n4.__[0];
          n4.__ = n4.__N, n4.__N = void 0, t5 !== n4.__[0] && (i4 = true);
        }
      }), c3) {
        var f5 = c3.call(this, n3, t4, r3);
        return u5 ? f5 || i4 : f5;
      }
      return !u5 || i4;
    };
    r2.__f = true;
    var c3 = r2.shouldComponentUpdate, e3 = r2.componentWillUpdate;
    r2.componentWillUpdate = function(n3, t4, r3) {
      if (this.__e) {
        var u5 = c3;
        c3 = void 0, f4(n3, t4, r3), c3 = u5;
      }
      e3 && e3.call(this, n3, t4, r3);
    }, r2.shouldComponentUpdate = f4;
  }
  return o3.__N || o3.__;
}
function h2(n2, u4) {
  var i3 = s2(t2++, 3);
  !c2.__s && C2(i3.__H, u4) && (i3.__ = n2, i3.u = u4, r2.__H.__h.push(i3));
}
function _2(n2, u4) {
  var i3 = s2(t2++, 4);
  !c2.__s && C2(i3.__H, u4) && (i3.__ = n2, i3.u = u4, r2.__h.push(i3));
}
function A2(n2) {
  return o2 = 5, T2(function() {
    return { current: n2 };
  }, []);
}
function T2(n2, r3) {
  var u4 = s2(t2++, 7);
  return C2(u4.__H, r3) && (u4.__ = n2(), u4.__H = r3, u4.__h = n2), u4.__;
}
function q2(n2, t4) {
  return o2 = 8, T2(function() {
    return n2;
  }, t4);
}
function x2(n2) {
  var u4 = r2.context[n2.__c], i3 = s2(t2++, 9);
  return i3.c = n2, u4 ? (null == i3.__ && (i3.__ = true, u4.sub(r2)), u4.props.value) : n2.__;
}
function g2() {
  var n2 = s2(t2++, 11);
  if (!n2.__) {
    for (var u4 = r2.__v; null !== u4 && !u4.__m && null !== u4.__; ) u4 = u4.__;
    var i3 = u4.__m || (u4.__m = [0, 0]);
    n2.__ = "P" + i3[0] + "-" + i3[1]++;
  }
  return n2.__;
}
function j2() {
  for (var n2; n2 = f2.shift(); ) {
    var t4 = n2.__H;
    if (n2.__P && t4) try {
      t4.__h.some(z2), t4.__h.some(B2), t4.__h = [];
    } catch (r3) {
      t4.__h = [], c2.__e(r3, n2.__v);
    }
  }
}
c2.__b = function(n2) {
  r2 = null, e2 && e2(n2);
}, c2.__ = function(n2, t4) {
  n2 && t4.__k && t4.__k.__m && (n2.__m = t4.__k.__m), p2 && p2(n2, t4);
}, c2.__r = function(n2) {
  a2 && a2(n2), t2 = 0;
  var i3 = (r2 = n2.__c).__H;
  i3 && (u2 === r2 ? (i3.__h = [], r2.__h = [], i3.__.some(function(n3) {
    n3.__N && (n3.__ = n3.__N), n3.u = n3.__N = void 0;
  })) : (i3.__h.some(z2), i3.__h.some(B2), i3.__h = [], t2 = 0)), u2 = r2;
}, c2.diffed = function(n2) {
  v2 && v2(n2);
  var t4 = n2.__c;
  t4 && t4.__H && (t4.__H.__h.length && (1 !== f2.push(t4) && i2 === c2.requestAnimationFrame || ((i2 = c2.requestAnimationFrame) || w2)(j2)), t4.__H.__.some(function(n3) {
    n3.u && (n3.__H = n3.u, n3.u = void 0);
  })), u2 = r2 = null;
}, c2.__c = function(n2, t4) {
  t4.some(function(n3) {
    try {
      n3.__h.some(z2), n3.__h = n3.__h.filter(function(n4) {
        return !n4.__ || B2(n4);
      });
    } catch (r3) {
      t4.some(function(n4) {
        n4.__h && (n4.__h = []);
      }), t4 = [], c2.__e(r3, n3.__v);
    }
  }), l2 && l2(n2, t4);
}, c2.unmount = function(n2) {
  m2 && m2(n2);
  var t4, r3 = n2.__c;
  r3 && r3.__H && (r3.__H.__.some(function(n3) {
    try {
      z2(n3);
    } catch (n4) {
      t4 = n4;
    }
  }), r3.__H = void 0, t4 && c2.__e(t4, r3.__v));
};
var k2 = "function" == typeof requestAnimationFrame;
function w2(n2) {
  var t4, r3 = function() {
    clearTimeout(u4), k2 && cancelAnimationFrame(t4), setTimeout(n2);
  }, u4 = setTimeout(r3, 35);
  k2 && (t4 = requestAnimationFrame(r3));
}
function z2(n2) {
  var t4 = r2, u4 = n2.__c;
  "function" == typeof u4 && (n2.__c = void 0, u4()), r2 = t4;
}
function B2(n2) {
  var t4 = r2;
  n2.__c = n2.__(), r2 = t4;
}
function C2(n2, t4) {
  return !n2 || n2.length !== t4.length || t4.some(function(t5, r3) {
    return t5 !== n2[r3];
  });
}
function D2(n2, t4) {
  return "function" == typeof t4 ? t4(n2) : t4;
}

// src/bridge.ts
function shell() {
  const bridge = window.quorlane;
  if (!bridge) throw new Error("the shell bridge is missing");
  return bridge;
}
function invoke(command, args) {
  try {
    return shell().invoke(command, args ?? {});
  } catch (error) {
    return Promise.reject(error);
  }
}
function listen(event, handler) {
  try {
    return shell().listen(event, (message) => handler(message.payload));
  } catch (error) {
    return Promise.reject(error);
  }
}
function errorCode(error) {
  if (typeof error === "object" && error !== null && "code" in error) {
    const code = error.code;
    if (typeof code === "string") return code;
  }
  return void 0;
}

// src/lib/redact.ts
var PEM_KIND = String.raw`(?:(?:RSA |EC |OPENSSH )?PRIVATE KEY|CERTIFICATE)`;
var PEM = new RegExp(String.raw`-----BEGIN ${PEM_KIND}-----[\s\S]*?(?:-----END ${PEM_KIND}-----|$(?![\s\S]))`, "gi");
var BEARER = /\bBearer\s+[^\s,;]+/gi;
var NAMED_SECRET = /\b(proxy-authorization|authorization|api[_-]?key|access[_-]?token|client[_-]?secret|password)(\s*[:=]\s*)[^\s,;]+/gi;
var SECRET_KEY = /\bsk-[A-Za-z0-9_-]{8,}\b/g;
var CANARY = /\b[^\s"',;=]*\bcanary\b[^\s"',;]*\b/gi;
function redact(text3) {
  return text3.replace(PEM, "[REDACTED PEM]").replace(BEARER, "Bearer [REDACTED]").replace(NAMED_SECRET, "$1$2[REDACTED]").replace(SECRET_KEY, "[REDACTED KEY]").replace(CANARY, "[REDACTED CANARY]");
}

// src/client.ts
var call = (command, args) => invoke(command, args);
function clampLimit(limit) {
  if (limit === void 0 || !Number.isFinite(limit)) return 200;
  return Math.min(200, Math.max(1, Math.trunc(limit)));
}
function withRedactedSummary(reply) {
  if (reply && typeof reply === "object" && typeof reply.summary === "string") {
    return { ...reply, summary: redact(reply.summary) };
  }
  return reply;
}
var APP_LOG_FIELDS = ["ts", "level", "event", "component", "code", "stage", "outcome", "duration_ms", "detail"];
var client = {
  // Identity
  identityStatus: () => call("identity_status"),
  identityConnect: () => call("identity_connect"),
  identityRenew: () => call("identity_renew"),
  identityDisconnect: () => call("identity_disconnect"),
  // Router snapshot and events
  pollSnapshot: () => call("poll_snapshot"),
  onPollSnapshot: (handler) => listen("router-poll-snapshot", handler),
  onMainWindowFocused: (handler) => listen("main-window-focused", () => handler()),
  onQuitRequested: (handler) => listen("agent-draft-quit-requested", () => handler()),
  onUpdateProgress: (handler) => listen("update-download-progress", handler),
  // Window and quit
  setWindowVisibility: (visible) => call("window_visibility", { visible }),
  setAgentDraftDirty: (dirty) => call("set_agent_draft_dirty", { request: { dirty } }),
  resolveQuit: (confirmed) => call("resolve_app_quit", { request: { confirmed } }),
  // Router
  routerStatus: () => call("router_status"),
  routerListenConfig: () => call("router_listen_config"),
  routerSetListenOverride: (port) => call("router_set_listen_override", { port }),
  routerClearListenOverride: () => call("router_clear_listen_override"),
  routerStart: () => call("router_start", { owner: "desktop" }),
  routerStop: () => call("router_stop"),
  routerInspectOccupant: () => call("router_inspect_occupant"),
  routerForceTerminateOccupant: (confirmationToken) => call("router_force_terminate_occupant", { request: { confirmation_token: confirmationToken } }),
  routerCancelReleaseObservation: () => call("router_cancel_release_observation"),
  routerHealth: () => call("router_health"),
  // Versions and updates
  componentVersions: () => call("component_versions"),
  updateCheck: () => call("update_check"),
  updateInstall: (version) => call("update_install", { version }),
  // Logs and diagnostics
  async routerLogs(limit) {
    const n2 = clampLimit(limit);
    const reply = await call("router_logs", { limit: n2 });
    const lines = Array.isArray(reply?.lines) ? reply.lines.map((line) => String(line)) : [];
    const kept = lines.slice(Math.max(0, lines.length - n2));
    if (kept.length === 0) return [];
    return redact(kept.join("\n")).split("\n");
  },
  async appLogs(limit) {
    const n2 = clampLimit(limit);
    const reply = await call("app_logs", { limit: n2 });
    const records = Array.isArray(reply?.records) ? reply.records.slice(0, n2) : [];
    return records.map((record) => {
      const source = record && typeof record === "object" ? record : {};
      const kept = {};
      for (const field of APP_LOG_FIELDS) if (field in source) kept[field] = source[field];
      return kept;
    });
  },
  diagnosticsCollect: () => call("diagnostics_collect").then(withRedactedSummary),
  diagnosticsSnapshot: () => call("diagnostics_snapshot").then(withRedactedSummary),
  exportSupportBundle: () => call("export_support_bundle"),
  openGithubReleases: () => call("open_github_releases"),
  openLogLocation: () => call("open_log_location"),
  // Agents
  agentDetect: () => call("agent_detect"),
  agentModels: (agents) => call("agent_models", { request: { agents } }),
  agentRender: (request) => call("agent_render", { request }),
  agentPreview: (request) => call("agent_preview", { request }),
  agentWrite: (request) => call("agent_write", { request }),
  agentCleanupPreview: (agent) => call("agent_cleanup_preview", { request: { agent } }),
  agentCleanupWrite: (request) => call("agent_cleanup_write", { request }),
  agentModelFlowDestroy: (flowId) => call("agent_model_flow_destroy", { flowId }),
  agentModelConfigImport: (content3, agents, flowId) => call("agent_model_config_import", { content: content3, agents, flowId }),
  agentModelConfigExport: (modelConfig, agents, flowId) => call("agent_model_config_export", { modelConfig, agents, flowId }),
  // Credential and usage
  getCredential: () => call("get_credential"),
  saveCredential: (apiKey) => call("save_credential", { apiKey }),
  deleteCredential: () => call("delete_credential"),
  apikeyUsage: (period) => call("apikey_usage", { request: { period } }),
  // Settings
  autostartGet: () => call("autostart_get"),
  autostartSet: (enabled) => call("autostart_set", { enabled }),
  setNativeLanguage: (language) => call("set_native_language", { language }),
  desktopPaths: () => call("desktop_paths"),
  prepareForUninstall: () => call("prepare_for_uninstall"),
  // Image workbench: each "workbench_" command with its arguments; `reference_asset_id` is sent
  // as null when there is none, imported bytes as a list of numbers.
  workbench: (command, args) => call(command, args),
  workbenchImportBytes: (args) => call("workbench_import_bytes", { ...args, bytes: Array.from(args.bytes) }),
  onWorkbenchEvent: (event, handler) => listen(event, handler)
};

// src/i18n/en.ts
var en_default = {
  "identity.title": "GitCode authentication",
  "identity.keyIndependent": "Device sign-in is separate from your API key: it proves this computer to the relay, while the API key decides which models you may use.",
  "identity.account": "Account",
  "identity.expires": "Certificate expires",
  "identity.remotePending": "The previous device certificate is still waiting to be revoked on the server. This is retried automatically.",
  "identity.confirm": "Approve sign-in in your browser and check code {code}. The console will unlock automatically.",
  "identity.failed": "Authentication could not be completed. Retry or sign in again.",
  "identity.connect": "Sign in with GitCode",
  "identity.renew": "Renew certificate",
  "identity.disconnect": "Disconnect",
  "identity.phase.disconnected": "Not signed in",
  "identity.phase.authorizing": "Waiting for approval in the browser",
  "identity.phase.connected": "Signed in",
  "identity.phase.renewing": "Renewing the device certificate",
  "identity.phase.expired": "Device certificate expired",
  "identity.phase.reauth_required": "Please sign in again",
  "identity.phase.rejected": "Sign-in was rejected",
  "identity.phase.revocation_pending": "Revoking the device certificate",
  "identity.error.certServiceUnavailable": "The certificate service is unavailable right now. Try again in a moment.",
  "identity.error.networkUnavailable": "Cannot reach the sign-in service. Check your network connection and try again.",
  "identity.error.membershipRequired": "This account is not a member of the required GitCode organization. Ask an administrator for access, then sign in again.",
  "identity.error.certReauthRequired": "The device certificate can no longer be renewed. Sign in again.",
  "identity.error.operationConflict": "Another certificate operation is in progress. Wait a moment and try again.",
  "identity.error.storageUnavailable": "The identity data on this computer cannot be read or written. Check the data directory's permissions and free space.",
  "identity.error.busy": "The sign-in service is busy. Try again shortly.",
  "identity.error.invalidState": "The identity saved on this computer is not valid. Sign in again.",
  "app.homeAria": "HalverineRouter home",
  "app.navigationAria": "Main navigation",
  "app.localMode": "Local mode",
  "app.safeControlPlane": "Secure control plane",
  "app.controlDesk": "CONTROL DESK",
  "app.sidebarCollapse": "Collapse sidebar",
  "app.sidebarExpand": "Expand sidebar",
  "app.sidebarExpandShort": "Expand",
  "app.updateBadgeAria": "update available",
  "nav.router": "Local router",
  "nav.routerShort": "Router",
  "nav.agents": "Agent configuration",
  "nav.agentsShort": "Agents",
  "nav.apiKeys": "API key",
  "nav.apiKeysShort": "Key",
  "nav.usage": "Usage",
  "nav.usageShort": "Usage",
  "nav.images": "Image workbench",
  "nav.imagesShort": "Images",
  "nav.logs": "Logs",
  "nav.logsShort": "Logs",
  "nav.settings": "Settings",
  "nav.settingsShort": "Settings",
  "section.router.title": "Local router",
  "section.agents.title": "Agent configuration",
  "section.apiKeys.title": "API key",
  "section.usage.title": "API key usage",
  "section.images.title": "Image workbench",
  "section.logs.title": "Logs",
  "section.settings.title": "Settings",
  "placeholder.overline": "In preparation",
  "placeholder.heading": "This page is not available yet",
  "placeholder.description": "This part of the console is not included in this build. The other pages work as usual.",
  "placeholder.waiting": "Waiting for the application…",
  "placeholder.claude": "Claude Code sends its requests through the local router.",
  "placeholder.opencode": "OpenCode sends its requests through the local router.",
  "placeholder.codex": "Codex sends its requests through the local router.",
  "router.state.notStarted.title": "The router is not running",
  "router.state.notStarted.signal": "Stopped",
  "router.state.notStarted.detail": "Start the router so that configured agents can reach the relay through this computer.",
  "router.state.starting.title": "Starting the router",
  "router.state.starting.signal": "Starting",
  "router.state.starting.detail": "Opening the listen address and checking the connection to the relay…",
  "router.state.healthy.title": "The router is running",
  "router.state.healthy.signal": "Running",
  "router.state.healthy.detail": "Requests from your agents are forwarded to the relay over mutual TLS.",
  "router.state.degraded.title": "The router is running with problems",
  "router.state.degraded.signal": "Degraded",
  "router.state.degraded.detail": "The router accepts requests, but the relay's health check is failing. Requests may fail until it recovers.",
  "router.state.stale.title": "The health result is out of date",
  "router.state.stale.signal": "Health out of date",
  "router.state.stale.detail": "No health result has arrived for more than 30 seconds. Retry the health check or wait for the next update.",
  "router.state.pending.title": "Waiting for the first health check",
  "router.state.pending.signal": "Health pending",
  "router.state.pending.detail": "The router is running; its connection to the relay has not been checked yet.",
  "router.state.external.title": "A router started elsewhere is in use",
  "router.state.external.signal": "External",
  "router.state.external.detail": "A compatible router started outside the desktop application serves this address. Stop it where it was started.",
  "router.state.occupied.title": "The address is taken by another program",
  "router.state.occupied.signal": "Port in use",
  "router.state.occupied.detail": "Another process listens on the router's address, so the router cannot start. Inspect it below.",
  "router.state.failed.title": "The router failed to start",
  "router.state.failed.signal": "Failed",
  "router.state.failed.detail": "Read the guidance below, then start the router again.",
  "router.state.unavailable.title": "Router status is unavailable",
  "router.state.unavailable.signal": "Unknown",
  "router.state.unavailable.detail": "The desktop application could not read the router's state. The diagnostics below help the maintainer find the cause.",
  "router.state.reinstall.title": "The router component is missing or damaged",
  "router.state.reinstall.signal": "Reinstall needed",
  "router.state.reinstall.detail": "Reinstall HalverineRouter Desktop to restore the router component.",
  "router.state.stopping.title": "Stopping the router",
  "router.state.stopping.signal": "Stopping",
  "router.state.stopping.detail": "Waiting for requests in progress to finish…",
  "router.state.legacy.title": "An older router installation is running",
  "router.state.legacy.signal": "Older version",
  "router.state.legacy.detail": "Start the router here to replace the older installation: it is stopped and its settings are migrated.",
  "router.health.unavailable": "Not available",
  "router.health.unknown": "Unknown",
  "router.health.checking": "Checking…",
  "router.health.healthy": "Healthy",
  "router.health.degraded": "Degraded",
  "router.health.stale": "Out of date",
  "router.lastChecked.label": "Last checked",
  "router.lastChecked.never": "Never",
  "router.error.load": "Unable to read router status ({code}). Copy the diagnostic snapshot or export the log bundle for the maintainer before considering a restart.",
  "router.error.start": "Unable to start the router. Check the logs, then try again.",
  "router.error.stop": "Unable to stop the router. Try again; if it keeps failing, export the log bundle for the maintainer.",
  "router.error.health": "Unable to check the relay's health. The router may still work; try again shortly.",
  "router.error.sidecarReinstall": "The router component is missing or failed verification. Reinstall HalverineRouter Desktop.",
  "router.copySnapshot": "Copy diagnostic snapshot",
  "router.exportBundle": "Export log bundle",
  "router.exportHint": "The bundle holds logs and diagnostics with secrets removed, ready to send to the maintainer.",
  "router.snapshotCopied": "Diagnostic snapshot copied.",
  "router.snapshotCopyFailed": "Unable to copy the diagnostic snapshot.",
  "router.exportCancelled": "Export cancelled.",
  "router.exportFailed": "Unable to export the log bundle.",
  "router.failureDiagnostics": "Failure diagnostics",
  "router.failureTechnicalDetails": "Technical details",
  "router.failureTechnicalHint": "Include these lines when you report the problem.",
  "router.failureLastError": "Last error",
  "router.failureRecentLogs": "Recent log lines",
  "router.viewFullRuntimeLogs": "View full runtime logs",
  "router.panelOverline": "Router status",
  "router.instrumentNote": "The status updates by itself every few seconds.",
  "router.processStatus": "Process status",
  "router.processStatusLastKnown": "Process status (last known)",
  "router.upstreamHealth": "Relay health",
  "router.upstreamHealthLastKnown": "Relay health (last known)",
  "router.localAddress": "Local address",
  "router.actionsAria": "Router actions",
  "router.start": "Start router",
  "router.stop": "Stop router",
  "router.retryHealth": "Check health again",
  "router.next": "Next step",
  "router.agentNotice": "Agents configured in this application send their requests to this address.",
  "router.goToAgents": "Configure agents",
  "router.failureGuide.overline": "Failure guidance",
  "router.failureGuide.nextStep": "What to do next",
  "router.failureGuide.upstream.title": "Cannot reach the relay",
  "router.failureGuide.upstream.detail": "The router opened {listen}, but its check of the upstream relay failed, so requests cannot be forwarded.",
  "router.failureGuide.upstream.action": "Check your network connection and the device sign-in, then start the router again.",
  "router.failureGuide.credentials.title": "The device certificate cannot be used",
  "router.failureGuide.credentials.detail": "The router could not load the device certificate or its private key for the mutual TLS connection.",
  "router.failureGuide.credentials.action": "Sign in again, then start the router.",
  "router.failureGuide.configuration.title": "The router's settings are invalid",
  "router.failureGuide.configuration.detail": "The router refused its settings before listening on {listen}.",
  "router.failureGuide.configuration.action": "If you chose another port, restore the default address, then start the router again.",
  "router.failureGuide.log-storage.title": "The router cannot write its logs",
  "router.failureGuide.log-storage.detail": "The router could not create or open its log files.",
  "router.failureGuide.log-storage.action": "Check that the log directory exists and is writable and that the disk has free space.",
  "router.failureGuide.local-port.title": "Address {listen} is not available",
  "router.failureGuide.local-port.detail": "Another program uses {listen}, or the system refused to let the router listen on it.",
  "router.failureGuide.local-port.action": "Quit the program that uses the port, then start the router again.",
  "router.failureGuide.local-port-reserved.title": "The system reserves {listen}",
  "router.failureGuide.local-port-reserved.detail": "The operating system refused access to {listen}: the port is reserved or excluded on this computer.",
  "router.failureGuide.local-port-reserved.action": "Choose another port below. The desktop application restarts to use it.",
  "router.listenOverride.overline": "Listen address",
  "router.listenOverride.heading": "Use another port",
  "router.listenOverride.detail": "The router will listen on 127.0.0.1 at the port you choose. Configure your agents again afterwards so they use the new address.",
  "router.listenOverride.portLabel": "Port",
  "router.listenOverride.hostPrefix": "Address 127.0.0.1:",
  "router.listenOverride.apply": "Apply and restart",
  "router.listenOverride.reset": "Restore default address",
  "router.listenOverride.resetHint": "The router listens on {listen} because you chose another port.",
  "router.listenOverride.invalidConfig": "The saved port setting is invalid. Restore the default address to continue.",
  "router.listenOverride.invalidPort": "Enter a port from 1 to 65535.",
  "router.listenOverride.unavailable": "Another port can only be chosen after the system refused the current one, and while no other process holds it.",
  "router.listenOverride.failed": "Unable to save the port. Try again.",
  "router.listenOverride.restarting": "Saved. Restarting the desktop application…",
  "router.listenOverride.restartBlocked": "Not saved: the application cannot restart while another operation or an unsaved Agent configuration is pending. Finish it, then try again.",
  "router.failureGuide.process-launch.title": "The router process could not be launched",
  "router.failureGuide.process-launch.detail": "The system did not let the desktop application launch the router.",
  "router.failureGuide.process-launch.action": "Start the router again; if this keeps happening, reinstall the application.",
  "router.failureGuide.process-identity.title": "The router process could not be verified",
  "router.failureGuide.process-identity.detail": "The process answering on {listen} could not be confirmed as this application's router.",
  "router.failureGuide.process-identity.action": "Stop other copies of the router, then start it here again.",
  "router.failureGuide.readiness.title": "The router did not become ready",
  "router.failureGuide.readiness.detail": "The router started but did not answer on {listen} in time.",
  "router.failureGuide.readiness.action": "Start it again; if it keeps failing, export the log bundle for the maintainer.",
  "router.failureGuide.component-identity.title": "The router component failed verification",
  "router.failureGuide.component-identity.detail": "The router answering on {listen} reports a different build than this application.",
  "router.failureGuide.component-identity.action": "Stop the other router, or reinstall the application so both parts match.",
  "router.failureGuide.state-reconcile.title": "The router state does not match",
  "router.failureGuide.state-reconcile.detail": "The saved router state does not match the router that is running.",
  "router.failureGuide.state-reconcile.action": "Stop any router started elsewhere, then start the router here again.",
  "router.failureGuide.state-storage.title": "The router state cannot be saved",
  "router.failureGuide.state-storage.detail": "The file that records the router's state could not be written.",
  "router.failureGuide.state-storage.action": "Check the data directory's permissions and free space, then start again.",
  "router.failureGuide.shutdown.title": "The router did not shut down cleanly",
  "router.failureGuide.shutdown.detail": "The previous router did not stop in time and may still hold {listen}.",
  "router.failureGuide.shutdown.action": "Wait a moment and start again; if the address stays busy, restart the computer.",
  "router.failureGuide.unexpected-exit.title": "The router stopped unexpectedly",
  "router.failureGuide.unexpected-exit.detail": "The router process ended on its own after it had started.",
  "router.failureGuide.unexpected-exit.action": "Start it again; if it happens again, export the log bundle for the maintainer.",
  "router.failureGuide.process-exit.title": "The router ended during start-up",
  "router.failureGuide.process-exit.detail": "The router process ended before it was ready to listen on {listen}.",
  "router.failureGuide.process-exit.action": "Read the recent log lines below, then start again.",
  "router.failureGuide.sidecar-resolution.title": "The router component was not found",
  "router.failureGuide.sidecar-resolution.detail": "The router component shipped with the application could not be located.",
  "router.failureGuide.sidecar-resolution.action": "Reinstall HalverineRouter Desktop.",
  "router.failureGuide.spawn.title": "The router component could not be started",
  "router.failureGuide.spawn.detail": "The system refused to run the router component.",
  "router.failureGuide.spawn.action": "Make sure the application's files are intact, or reinstall the application.",
  "router.failureGuide.handshake.title": "The handshake with the router failed",
  "router.failureGuide.handshake.detail": "The router component started but did not complete its handshake with the desktop application.",
  "router.failureGuide.handshake.action": "Start it again; if it keeps failing, reinstall the application.",
  "router.failureGuide.protocol-parse.title": "The router's answer could not be read",
  "router.failureGuide.protocol-parse.detail": "The router component sent a reply the desktop application does not understand.",
  "router.failureGuide.protocol-parse.action": "Reinstall the application so that it and its router component match.",
  "router.failureGuide.watchdog-timeout.title": "The router stopped responding",
  "router.failureGuide.watchdog-timeout.detail": "The router component did not answer within its time limit.",
  "router.failureGuide.watchdog-timeout.action": "Start it again; if it happens again, export the log bundle for the maintainer.",
  "router.failureGuide.internal.title": "Internal router error",
  "router.failureGuide.internal.detail": "The router failed for a reason it could not classify.",
  "router.failureGuide.internal.action": "Export the log bundle and send it to the maintainer, then start the router again.",
  "router.occupant.overline": "Port occupant",
  "router.occupant.heading": "The process using the router's address",
  "router.occupant.inspecting": "Inspecting the process on this port…",
  "router.occupant.process": "Process",
  "router.occupant.pid": "PID",
  "router.occupant.executable": "Executable",
  "router.occupant.forceAction": "End this process",
  "router.occupant.retry": "Inspect again",
  "router.occupant.copyCommand": "Copy command",
  "router.occupant.commandCopied": "Command copied.",
  "router.occupant.commandCopyFailed": "Unable to copy the command.",
  "router.occupant.dialogOverline": "Port occupant",
  "router.occupant.dialogTitle": "End the process that uses this port?",
  "router.occupant.warning": "The process is terminated at once. Unsaved work in that program is lost.",
  "router.occupant.pidOnlyWarning": "Only the process ID could be verified, not its name or executable. End it only if you are sure it is the process you expect.",
  "router.occupant.cancel": "Cancel",
  "router.occupant.confirm": "End process",
  "router.occupant.terminating": "Ending the process…",
  "router.occupant.error.not-owned": "The process belongs to another user and cannot be ended from here.",
  "router.occupant.error.unverifiable": "The process could not be verified, so it will not be ended. Inspect it again.",
  "router.occupant.error.protected": "This is a protected process; it will not be ended.",
  "router.occupant.error.changed": "The process on this port changed or is gone. Inspect again before ending anything.",
  "router.occupant.error.permissionDenied": "Permission was denied while ending the process.",
  "router.occupant.error.terminationFailed": "The process could not be ended.",
  "router.occupant.error.releaseTimeout": "The process was ended, but the port was not released in time. Inspect again.",
  "router.occupant.error.temporary": "Ending the process failed for a temporary reason. Try again.",
  "router.occupant.reason.serviceManaged": "A system service manages this process and would start it again. Stop the service instead.",
  "router.occupant.reason.insufficientPrivilege": "You do not have permission to end this process. Stop it yourself or ask an administrator.",
  "router.occupant.reason.differentUser": "The process runs as another user. Ask that user or an administrator to stop it.",
  "router.occupant.reason.protectedProcess": "This is a protected process and cannot be ended from here.",
  "router.occupant.reason.identityUnavailable": "The process could not be identified, so it cannot be ended safely from here.",
  "router.occupant.supervisor.windows": "Stop the Windows service with this command:",
  "router.occupant.supervisor.systemdUser": "Stop the user service with this command:",
  "router.occupant.supervisor.systemdSystem": "Stop the system service with this command (administrator rights needed):",
  "router.occupant.supervisor.generic": "Stop the service that manages this process, then start the router.",
  "router.occupant.observation.observing": "Watching whether the port is released…",
  "router.occupant.observation.released": "The port is free. You can start the router now.",
  "router.occupant.observation.reoccupied": "The port was taken again.",
  "router.occupant.observation.termination-ineffective": "The same process still uses the port: ending it had no lasting effect.",
  "router.occupant.observation.replacement": "Another process took the port after the previous one ended.",
  "router.occupant.observation.supervisorGuidance": "A supervisor such as a system service may be starting it again. Stop that service, then start the router.",
  "logs.error.load": "Unable to read the logs.",
  "logs.error.open": "Unable to open the log folder.",
  "logs.error.copy": "Unable to copy the diagnostics.",
  "logs.opened": "Log folder opened.",
  "logs.copied": "Diagnostics copied.",
  "logs.copiedSnapshot": "Full diagnostics were unavailable, so the diagnostic snapshot was copied instead.",
  "logs.overline": "Runtime logs",
  "logs.heading": "Most recent {count} lines",
  "logs.refresh": "Refresh",
  "logs.openLocation": "Open log folder",
  "logs.copyDiagnostics": "Copy diagnostics",
  "logs.exportBundle": "Export log bundle",
  "logs.loading": "Loading logs…",
  "logs.empty": "The router has not written any log lines yet.",
  "logs.emptyApp": "No application log records match the filters.",
  "logs.source": "Source",
  "logs.boundary": "Secrets are removed from every line before it is shown.",
  "logs.source.router": "Router",
  "logs.source.app": "Application",
  "logs.filter.level": "Level",
  "logs.filter.component": "Component",
  "logs.filter.all": "All",
  "logs.level.error": "Error",
  "logs.level.warn": "Warning",
  "logs.level.info": "Info",
  "logs.level.debug": "Debug",
  "logs.component.lifecycle": "Lifecycle",
  "logs.component.updater": "Updates",
  "logs.component.router": "Router",
  "logs.component.command": "Commands",
  "logs.component.settings": "Settings",
  "logs.component.credential": "API key",
  "logs.component.identity": "Device identity",
  "logs.component.agent": "Agent configuration",
  "logs.component.workbench": "Image workbench",
  "settings.error.load": "Unable to read the version or location information.",
  "settings.error.autostart": "Unable to change the startup setting.",
  "settings.error.autostartInit": "Unable to read the startup setting.",
  "settings.error.uninstall": "Unable to prepare for uninstall. Try again.",
  "settings.autostartChanged": "Startup setting updated.",
  "settings.on": "On",
  "settings.off": "Off",
  "settings.overline": "Preferences",
  "settings.heading": "Application settings",
  "settings.general": "General",
  "settings.autostart": "Launch at login",
  "settings.autostartDescription": "Start HalverineRouter when you log in to this computer.",
  "settings.language": "Language",
  "settings.languageDescription": "Language of the console and the tray menu.",
  "settings.chinese": "Simplified Chinese (简体中文)",
  "settings.english": "English",
  "settings.theme": "Theme",
  "settings.themeDescription": "Colours of the console.",
  "settings.components": "Components",
  "settings.appVersion": "Application",
  "settings.externalRouter": "External router",
  "settings.locations": "Locations",
  "settings.dataLocation": "Data directory",
  "settings.logLocation": "Log directory",
  "settings.unavailable": "Unavailable",
  "settings.prepareTitle": "Prepare to uninstall",
  "settings.prepareDescription": "Turns off launch at login, checks that it is off and quits the application, so that it can be removed cleanly. Your data and agent configurations stay on disk.",
  "settings.prepareAction": "Prepare to uninstall…",
  "settings.prepareConfirm": "Launch at login will be turned off and HalverineRouter will quit. Continue?",
  "settings.prepareConfirmTitle": "Prepare to uninstall?",
  "settings.prepareConfirmAction": "Turn off and quit",
  "settings.theme.warm": "Warm",
  "settings.theme.light": "Light",
  "settings.theme.dark": "Dark",
  "update.checkAction": "Check for updates",
  "update.checking": "Checking for updates…",
  "update.currentVersion": "Current version",
  "update.latestVersion": "Latest version",
  "update.available": "A new version is available.",
  "update.current": "You are using the latest version.",
  "update.statusUnavailable": "Updates have not been checked yet.",
  "update.publishedAt": "Released",
  "update.releaseNotes": "Release notes",
  "update.historyAction": "Release history",
  "update.historyClose": "Close",
  "update.historyEmpty": "No release history is available.",
  "update.viewOnGitHub": "View releases on GitHub",
  "update.githubOpenFailed": "Unable to open the release page.",
  "update.releaseNotesMissing": "This release has no notes.",
  "update.installAction": "Download and install",
  "update.installing": "Installing the update…",
  "update.installConfirm": "HalverineRouter {version} will be downloaded and installed, then the application will restart. Continue?",
  "update.installConfirmTitle": "Install the update?",
  "update.installConfirmAction": "Install and restart",
  "update.downloadProgress": "Download progress",
  "update.progressKnown": "Downloaded {downloaded} / {total} bytes",
  "update.progressUnknown": "Downloaded {downloaded} bytes…",
  "update.restarting": "The update is installed. Restarting…",
  "update.error.check": "Unable to check for updates. Try again later.",
  "update.error.install": "Unable to download or install the update ({code}). The current version was not changed; try again.",
  "update.error.restartBlocked": "The update is installed, but the application cannot restart while an operation is running. Quit and reopen HalverineRouter to use the new version.",
  "dialog.cancel": "Cancel",
  "apikey.overline": "Credential",
  "apikey.heading": "Your API key",
  "apikey.fingerprint": "Fingerprint",
  "apikey.savedAt": "Saved at",
  "apikey.label": "API key",
  "apikey.show": "Show",
  "apikey.hide": "Hide",
  "apikey.save": "Save key",
  "apikey.replace": "Replace key",
  "apikey.delete": "Delete key",
  "apikey.saving": "Saving…",
  "apikey.deleting": "Deleting…",
  "apikey.status.saved": "Saved",
  "apikey.status.absent": "Not set",
  "apikey.status.loading": "Loading…",
  "apikey.status.note": "The key is kept only on this computer and is never shown again after it is saved.",
  "apikey.input.placeholder": "Paste your API key",
  "apikey.deleteConfirm.title": "Delete the API key?",
  "apikey.deleteConfirm.description": "The key is removed from this computer. Model discovery, usage and the image workbench stop working until you save a new key; agent configuration files written earlier keep their copy until you clean them up.",
  "apikey.deleteConfirm.confirm": "Delete",
  "apikey.deleteConfirm.cancel": "Cancel",
  "apikey.explainer.usage.heading": "Where the key is used",
  "apikey.explainer.usage.agentFiles": "When you configure an agent, the key is written into that agent's configuration so that it can authenticate through the local router.",
  "apikey.explainer.usage.catalog": "It is also used to discover the models you may use, to show your usage and by the image workbench.",
  "apikey.storage.label": "Stored in",
  "apikey.explainer.storage.note": "Only your user account can read the key file.",
  "apikey.path.loading": "Reading the location…",
  "apikey.error.length": "The key must be non-empty and no larger than 16 KiB.",
  "apikey.error.io": "The key file could not be read or written. Check the data directory's permissions and free space.",
  "apikey.error.invalid": "The key or its saved file is not valid. Paste the key again and save it.",
  "apikey.error.lock": "Another operation is using the key. Try again in a moment.",
  "apikey.error.load": "Unable to read the API key.",
  "apikey.usage.overline": "Usage",
  "apikey.usage.note": "Figures come from the relay and may lag a few minutes behind. Times are shown in China Standard Time (UTC+8).",
  "apikey.usage.refresh": "Refresh",
  "apikey.usage.refreshing": "Refreshing…",
  "apikey.usage.needKey": "Save an API key to see its usage.",
  "apikey.usage.loading": "Loading usage…",
  "apikey.usage.empty": "No usage in this period.",
  "apikey.usage.asOf": "Data as of",
  "apikey.usage.periodGroup.rolling": "Recent",
  "apikey.usage.periodGroup.calendar": "Calendar",
  "apikey.usage.period.1h": "Last hour",
  "apikey.usage.period.12h": "Last 12 hours",
  "apikey.usage.period.24h": "Last 24 hours",
  "apikey.usage.period.7d": "Last 7 days",
  "apikey.usage.period.30d": "Last 30 days",
  "apikey.usage.period.today": "Today",
  "apikey.usage.period.this_week": "This week",
  "apikey.usage.period.this_month": "This month",
  "apikey.usage.metric.requests": "Requests",
  "apikey.usage.metric.tokens": "Tokens",
  "apikey.usage.metric.prompt": "Prompt tokens",
  "apikey.usage.metric.completion": "Completion tokens",
  "apikey.usage.metric.cost": "Cost",
  "apikey.usage.quota.heading": "Spending limit",
  "apikey.usage.quota.unlimited": "Unlimited",
  "apikey.usage.quota.remaining": "Remaining",
  "apikey.usage.quota.resets": "Resets",
  "apikey.usage.quotas.heading": "Spending limits",
  "apikey.usage.quotas.note": "Amounts are in US dollars.",
  "apikey.usage.quotas.provider.all": "All providers",
  "apikey.usage.quotas.period.day": "Daily",
  "apikey.usage.quotas.period.week": "Weekly",
  "apikey.usage.quotas.period.month": "Monthly",
  "apikey.usage.models.heading": "Usage by model",
  "apikey.usage.models.model": "Model",
  "apikey.usage.pagination.label": "Pages",
  "apikey.usage.pagination.prev": "Previous page",
  "apikey.usage.pagination.next": "Next page",
  "apikey.usage.pagination.summary": "Page {page} of {total}",
  "apikey.usage.filter.label": "Filter models",
  "apikey.usage.filter.all": "All models",
  "apikey.usage.filter.summary": "{count} of {total} models",
  "apikey.usage.filter.empty": "No model matches the filter.",
  "apikey.usage.error.unavailable": "Usage is not available for this key yet.",
  "apikey.usage.error.auth": "The relay rejected the API key. Check it or replace it on the API key page.",
  "apikey.usage.error.invalid": "The relay returned usage data that could not be read.",
  "apikey.usage.error.request": "The usage request failed. Check your connection and try again.",
  "apikey.usage.error.router": "The local router is not ready. Start it on the router page, then refresh.",
  "apikey.usage.error.load": "Unable to load usage.",
  "agents.overview.refresh": "Detect again",
  "agents.overview.refreshing": "Detecting agents…",
  "agents.overview.stale": "Detecting again failed; the previous result is shown.",
  "agents.configuration.invalid": "Configuration damaged",
  "agents.configuration.readonly": "Read-only",
  "agents.configuration.configured": "Uses the local router",
  "agents.configuration.create": "No configuration file yet",
  "agents.configuration.ready": "Ready to configure",
  "agents.action.configure": "Configure {agent}",
  "agents.action.edit": "Edit {agent}",
  "agents.action.create": "Set up {agent}",
  "agents.issue.credential.notFound": "No API key is saved. Save one on the API key page first.",
  "agents.issue.credential.invalid": "The saved API key is not valid. Replace it on the API key page.",
  "agents.issue.credential.io": "The API key could not be read. Check the data directory, then try again.",
  "agents.issue.credential.locked": "Another operation is using the API key. Try again in a moment.",
  "agents.issue.credential.unavailable": "The API key is unavailable. Open the API key page to check it.",
  "agents.issue.auth": "The relay rejected the API key. Replace it on the API key page.",
  "agents.issue.discovery": "The models could not be discovered. Make sure the router is running, then retry.",
  "agents.issue.manager": "The router manager did not respond as expected. Retry; if this persists, reinstall the application.",
  "agents.issue.unknown": "An unexpected error occurred ({code}).",
  "agents.issue.toApiKeys": "Go to API key",
  "agents.issue.replaceApiKey": "Replace API key",
  "agents.issue.retry": "Retry",
  "agents.operation.create": "Create",
  "agents.operation.replace": "Replace",
  "agents.operation.delete": "Delete",
  "agents.operation.backup": "Back up",
  "agents.operation.preserve": "Keep",
  "agents.mode.merge": "Merge into the existing file",
  "agents.mode.rebuild": "Rebuild the file",
  "agents.detection.invalid": "The configuration file cannot be read as a valid configuration.",
  "agents.detection.readonly": "The configuration file or its folder is not writable.",
  "agents.detection.configured": "Already sends its requests through the local router.",
  "agents.detection.ready": "Installed, not yet using the local router.",
  "agents.detection.create": "No configuration file yet; one will be created.",
  "agents.guidance.invalid": "Repair the file by hand, or rebuild it when that is offered.",
  "agents.guidance.readonly": "Make the file and its folder writable to configure this agent here.",
  "agents.guidance.configured": "Edit to change the models, or clean up to remove what this application wrote.",
  "agents.guidance.ready": "Configure it to send its requests through the local router.",
  "agents.recovery.guidance.eligible": "The file can be rebuilt: it is backed up first and then replaced by a fresh configuration.",
  "agents.recovery.guidance.ineligible": "The file cannot be rebuilt automatically. Fix the reasons below by hand, then detect again.",
  "agents.recovery.toggle": "Rebuild {agent} configuration",
  "agents.recovery.warning": "Rebuilding replaces the whole file: settings you added by hand are lost. A backup is kept.",
  "agents.recovery.reason.syntaxInvalid": "The file's syntax is invalid.",
  "agents.recovery.reason.unsupportedStructure": "The file's structure is not supported.",
  "agents.recovery.reason.unreadable": "The file cannot be read.",
  "agents.recovery.reason.oversized": "The file is too large.",
  "agents.recovery.reason.nonRegular": "The path is not a regular file.",
  "agents.recovery.reason.linked": "The path is a link, and links are not followed.",
  "agents.recovery.reason.notWritable": "The file is not writable.",
  "agents.recovery.reason.parentUnavailable": "The file's folder is missing or cannot be used.",
  "agents.recovery.reason.transactionPending": "An earlier write is still being recovered.",
  "agents.recovery.reason.writesDisabled": "Writing is disabled for this agent.",
  "agents.recovery.reason.unknown": "The file cannot be used for another reason.",
  "agents.migration": "Migration",
  "agents.sourceFile": "Source file",
  "agents.migrationWarning": "Settings are moved from the source file into the new configuration file.",
  "agents.fileOperations": "File operations",
  "agents.preserve": "Kept unchanged",
  "agents.keyFile": "Holds the API key",
  "agents.sensitiveBackup": "Backup holds secrets",
  "agents.backupWarning": "Backups may contain your API key. Only your user account can read them; delete them when you no longer need them.",
  "agents.previewRefreshed": "The preview was updated because the files changed.",
  "agents.overline": "Coding agents",
  "agents.heading": "Point your agents at the local router",
  "agents.currentStage": "Current step",
  "agents.continue": "Continue",
  "agents.credentialHeading": "API key",
  "agents.credentialNote": "The saved API key is written into the agent's configuration so that it can use the local router.",
  "agents.discover": "Discover models",
  "agents.discovering": "Discovering models…",
  "agents.imported": "Imported",
  "agents.commonCatalog": "Available models",
  "agents.modelCount": "{count} models",
  "agents.catalogSearch": "Search models",
  "agents.catalogLabel": "Model catalog",
  "agents.catalogEmptySearch": "No model matches the search.",
  "agents.existingDrift": "The file was changed outside this application since it was last written here.",
  "agents.unavailableModels": "Models no longer available",
  "agents.initializationSource": "Starting from",
  "agents.presetUnavailable": "No recommended preset is available for this agent.",
  "agents.opencodeModels": "OpenCode models",
  "agents.primaryModel": "Primary model",
  "agents.roleModel": "Model for this role",
  "agents.activeModel": "Active model",
  "agents.defaultModel": "Default model",
  "agents.chooseModel": "Choose a model",
  "agents.inheritPrimary": "{role}: use the primary model",
  "agents.enableFable": "Set a model for the fable role",
  "agents.advancedExtra": "Advanced settings",
  "agents.extraJson": "Extra settings (JSON)",
  "agents.formatJson": "Format JSON",
  "agents.extraValid": "The extra settings are valid.",
  "agents.unset": "Not set",
  "agents.reasoningEffort": "Reasoning effort",
  "agents.reasoningSummary": "Reasoning summary",
  "agents.verbosity": "Verbosity",
  "agents.displayName": "Display name",
  "agents.contextMode": "Context mode",
  "agents.contextStandard": "Standard",
  "agents.context1m": "1M context",
  "agents.claudeContextWindow": "Context window (tokens)",
  "agents.claudeMaxOutputTokens": "Maximum output tokens",
  "agents.contextLimit": "Context limit",
  "agents.outputLimit": "Output limit",
  "agents.contextWindow": "Context window",
  "agents.compactLimit": "Auto-compact token limit",
  "agents.compactScope": "Auto-compact limit applies to",
  "agents.interleaved": "Interleaved reasoning",
  "agents.optionsJson": "Options (JSON)",
  "agents.variantsJson": "Variants (JSON)",
  "agents.modelExtraJson": "Extra model fields (JSON)",
  "agents.importConfig": "Import…",
  "agents.exportConfig": "Export",
  "agents.fragments": "Configuration fragments",
  "agents.effects": "File changes",
  "agents.approveDrift": "Overwrite the changes made outside this application",
  "agents.approveCodexAuth": "Allow Codex to sign in with the API key instead of its current sign-in",
  "agents.backToConfigure": "Back to configuration",
  "agents.selectionNote": "One agent is configured at a time.",
  "agents.detecting": "Detecting agents…",
  "agents.refresh": "Refresh",
  "agents.loading": "Loading…",
  "agents.noResult": "No result yet.",
  "agents.mainConfig": "Main configuration",
  "agents.notLocated": "Not found",
  "agents.authFile": "Authentication file",
  "agents.format": "Format",
  "agents.notApplicable": "Not applicable",
  "agents.file": "File",
  "agents.exists": "Exists",
  "agents.pendingCreate": "Will be created",
  "agents.permission": "Permission",
  "agents.writable": "Writable",
  "agents.routerConfig": "Router connection",
  "agents.notConfigured": "Not configured",
  "agents.selected": "Selected",
  "agents.select": "Select",
  "agents.selectAgent": "Select an agent",
  "agents.selectedCount": "{count} selected",
  "agents.generatePreview": "Preview changes",
  "agents.fileCount": "{count} files",
  "agents.approvalBoundary": "Approvals required",
  "agents.reviewScope": "Review what will change",
  "agents.oneTimeCredential": "The API key is written into the files but never shown in the preview.",
  "agents.reviewNote": "Nothing is written until you confirm.",
  "agents.reviewSensitiveBackup": "Some backups will contain your API key.",
  "agents.reviewBackup": "Every file is backed up before it is changed.",
  "agents.approve": "I approve these changes",
  "agents.cancelDetection": "Cancel",
  "agents.keyNote": "The key itself is never shown.",
  "agents.executing": "Writing…",
  "agents.write": "Write configuration",
  "agents.cancelKey": "Cancel",
  "agents.transactionComplete": "All changes were written and verified.",
  "agents.resultHeading": "Result",
  "agents.resultNote": "If any step fails, every file is restored from its backup.",
  "agents.success": "Succeeded",
  "agents.failure": "Failed",
  "agents.rolledBack": "Rolled back",
  "agents.errorCode": "Error code",
  "agents.changed": "Changed files",
  "agents.backups": "Backups",
  "agents.none": "None",
  "agents.rollbackBackup": "Restored from backup",
  "agents.finish": "Done",
  "agents.error.detect": "Unable to detect the agents.",
  "agents.error.selection": "Select exactly one agent.",
  "agents.error.invalid": "The configuration is not valid.",
  "agents.error.preview": "Unable to prepare the preview.",
  "agents.error.write": "Unable to write the configuration.",
  "agents.error.previewStale": "The files changed after the preview. Preview again.",
  "agents.error.backupFailed": "A backup could not be made, so nothing was written.",
  "agents.error.rolledBack": "The write failed and every file was restored.",
  "agents.error.rollbackFailed": "The write failed and some files could not be restored. Check the backups listed below.",
  "agents.error.auth": "The relay rejected the API key.",
  "agents.error.discovery": "Unable to discover the models.",
  "agents.error.catalogStale": "The model list changed. Refreshing…",
  "agents.error.flowExpired": "This editing session expired. Refreshing…",
  "agents.error.config": "The model configuration is not valid.",
  "agents.error.import": "Unable to import the file.",
  "agents.error.export": "Unable to export the configuration.",
  "agents.error.preview.configInvalid": "The agent's configuration file is not valid, so no preview can be made.",
  "agents.error.preview.notWritable": "The agent's configuration file is not writable.",
  "agents.error.preview.agentNotFound": "The agent's configuration could not be found.",
  "agents.error.preview.modelState": "The record of applied models is damaged.",
  "agents.error.preview.busy": "Another Agent configuration operation is running. Try again when it finishes.",
  "agents.error.preview.timeout": "The preview took too long. Try again.",
  "agents.error.preview.manager": "The router manager could not prepare the preview.",
  "agents.error.preview.unknown": "The preview failed for an unexpected reason.",
  "agents.stage.select": "Choose an agent",
  "agents.stage.credential": "API key",
  "agents.stage.discover": "Models",
  "agents.stage.configure": "Configure",
  "agents.stage.preview": "Preview",
  "agents.stage.write": "Write",
  "agents.stage.result": "Result",
  "agents.card.details": "Details",
  "agents.error.config.catalogModel": "The model is not in the discovered catalog.",
  "agents.error.config.baseModel": "Choose a base model.",
  "agents.error.config.name": "The display name must not be empty.",
  "agents.error.config.contextConflict": "The 1M context mode cannot be combined with this context window.",
  "agents.error.config.outputLimit": "The output limit must not be larger than the context limit.",
  "agents.error.config.integerRelationship": "The auto-compact limit must be smaller than the context window.",
  "agents.error.config.contextWindow": "The context window is not valid for this model.",
  "agents.error.config.positiveInteger": "Enter a whole number from 1 to 9007199254740991.",
  "agents.error.config.extra": "The extra settings are not valid.",
  "agents.error.config.fallback": "Check the highlighted field.",
  "agents.source.existing": "Existing configuration",
  "agents.source.preset": "Recommended preset",
  "agents.modalities.input": "Input",
  "agents.modalities.output": "Output",
  "agents.effect.agent": "Agent",
  "agents.effect.role": "Role",
  "agents.effect.path": "Path",
  "agents.effect.backupPattern": "Backup file name",
  "agents.effect.preserves": "Keeps",
  "agents.effect.warning": "Warning",
  "agents.rebuildConfirm.overline": "Rebuild",
  "agents.rebuildConfirm.title": "Rebuild the configuration file?",
  "agents.rebuildConfirm.description": "The current file is backed up and then replaced by a new configuration.",
  "agents.rebuildConfirm.cancel": "Cancel",
  "agents.rebuildConfirm.confirm": "Rebuild",
  "agents.panel.back": "Back to agents",
  "agents.panel.previewLoading": "Preparing the preview…",
  "agents.panel.reloading": "Reloading…",
  "agents.panel.readonly": "This agent cannot be edited here.",
  "agents.panel.blockedDirty": "The agent's files changed in a way that needs a fresh start. Export your draft if you want to keep it, then discard it.",
  "agents.panel.retry": "Retry",
  "agents.panel.discard": "Discard changes",
  "agents.panel.reloadFailed": "Unable to reload the agent after writing ({code}).",
  "agents.panel.operationFailed": "Operation failed ({code}).",
  "agents.panel.writeComplete": "Configuration written.",
  "agents.panel.refreshFailed": "Unable to check the agent's files for changes ({code}).",
  "agents.panel.refreshConflict": "The agent's files changed outside this application while you were editing. Keep your draft or discard it?",
  "agents.panel.keepDraft": "Keep my draft",
  "agents.panel.importedSource": "Imported file",
  "agents.panel.continueEditing": "Continue editing",
  "agents.panel.status": "Status",
  "agents.panel.unsaved": "Unsaved changes",
  "agents.panel.ready": "Ready",
  "agents.panel.previewSteps": "Preview steps",
  "agents.panel.configurationState": "Configuration state",
  "agents.leave.overline": "Unsaved changes",
  "agents.leave.title": "Discard changes and leave?",
  "agents.leave.description": "Your changes to the Agent configuration have not been written and will be lost.",
  "agents.leave.busy": "An Agent configuration operation is in progress. Wait for it to finish before leaving.",
  "agents.leave.cancel": "Stay",
  "agents.leave.confirm": "Discard and leave",
  "agents.cleanup.action": "Clean up",
  "agents.cleanup.overline": "Clean-up",
  "agents.cleanup.heading": "Remove what this application wrote",
  "agents.cleanup.loading": "Preparing the clean-up preview…",
  "agents.cleanup.keyFree": "After the clean-up, no file of this agent holds the API key.",
  "agents.cleanup.review": "Review the changes",
  "agents.cleanup.removedPaths": "Removed files",
  "agents.cleanup.fileEffects": "File changes",
  "agents.cleanup.authRemoved": "The sign-in this application set up for the agent is removed.",
  "agents.cleanup.globalKeyRetained": "Your API key stays saved in this application.",
  "agents.cleanup.backupsRetained": "Backups are kept.",
  "agents.cleanup.approveDrift": "Also remove the settings that were changed outside this application",
  "agents.cleanup.write": "Clean up",
  "agents.cleanup.writing": "Cleaning up…",
  "agents.cleanup.stale": "The files changed after the preview. Preview again.",
  "agents.cleanup.ambiguous": "The outcome of the clean-up could not be confirmed. Preview again to see the current state.",
  "agents.cleanup.repreview": "Preview again",
  "agents.cleanup.failed": "The clean-up failed.",
  "agents.cleanup.retryPreview": "Retry preview",
  "agents.cleanup.retryWrite": "Retry clean-up",
  "agents.cleanup.completeOverline": "Done",
  "agents.cleanup.complete": "Clean-up complete",
  "agents.cleanup.completeNote": "The agent no longer uses the local router.",
  "agents.cleanup.finish": "Back to agents",
  "agents.cleanup.diagnostic.modelStateInvalid": "The record of applied models is damaged; the clean-up removes only what can be identified.",
  "agents.cleanup.diagnostic.writesDisabled": "Writing is disabled, so no clean-up is possible now.",
  "images.brand": "Image workbench",
  "images.newConversation": "New conversation",
  "images.newConversationShort": "New",
  "images.uploadShort": "Upload",
  "images.composerInputHint": "Enter to send, Shift+Enter for a new line",
  "images.deleteConversation": "Delete conversation",
  "images.deleteConfirmTitle": "Delete this conversation?",
  "images.deleteConfirm": "The conversation and its pictures are removed from this computer. This cannot be undone.",
  "images.deleteCancel": "Cancel",
  "images.deleteAction": "Delete",
  "images.emptyTitle": "Start with an idea",
  "images.emptyBody": "Describe a picture to generate, or upload one to change it.",
  "images.suggestions": "Suggestions",
  "images.referenceChip": "Reference picture",
  "images.clearReferenceShort": "Remove",
  "images.chatModel": "Chat model",
  "images.imageModel": "Image model",
  "images.size": "Size",
  "images.send": "Send",
  "images.imagine": "Generate image",
  "images.stop": "Stop",
  "images.composerPlaceholder": "Describe what you want to see…",
  "images.composerHint": "Requests go through the local router with your API key.",
  "images.upload": "Upload reference picture",
  "images.clearReference": "Remove reference picture",
  "images.quote": "Use as reference",
  "images.regenerate": "Regenerate",
  "images.save": "Save picture",
  "images.referenceLabel": "Reference",
  "images.editWarning": "The selected image model is not verified for editing pictures; the result may ignore the reference.",
  "images.storageNotice": "Conversations and pictures are stored only on this computer.",
  "images.limits": "Reference pictures: static PNG, JPEG or WebP, up to 20 MB.",
  "images.refreshReady": "Check again",
  "images.rebuild": "Rebuild storage",
  "images.rebuildDone": "The workbench storage was rebuilt.",
  "images.dropHint": "Drop a picture here to use it as the reference",
  "images.untitled": "New conversation",
  "images.noConversations": "No conversations yet.",
  "images.starterOverline": "Get started",
  "images.generatedAlt": "Generated picture",
  "images.referenceAlt": "Reference picture",
  "images.history.expand": "Show conversations",
  "images.history.collapse": "Hide conversations",
  "images.dial.chat": "Chat",
  "images.dial.image": "Image",
  "images.chip.cat": "A ginger cat napping on a sunny windowsill, soft watercolour style",
  "images.chip.edit": "Change it to a night scene with warm street lights",
  "images.chip.poster": "A minimalist poster for a developer meetup, bold geometric shapes in two colours",
  "images.chip.arch": "Draw an architecture diagram: coding agents on a laptop send requests to a local router, which forwards them over mutual TLS to an upstream relay",
  "images.chip.cicd": "Illustrate a CI/CD pipeline flowing left to right: commit, build, test, sign and release, each step with a simple icon",
  "images.chip.aiPair": "A friendly flat illustration of a developer pair programming with an AI assistant at one desk",
  "images.chip.cat.label": "Cat on a windowsill",
  "images.chip.edit.label": "Turn it into night",
  "images.chip.poster.label": "Meetup poster",
  "images.chip.arch.label": "Architecture diagram",
  "images.chip.arch.desc": "Turn a system description into a clear diagram",
  "images.chip.cicd.label": "CI/CD pipeline",
  "images.chip.cicd.desc": "Show build and release steps at a glance",
  "images.chip.aiPair.label": "AI pair programming",
  "images.chip.aiPair.desc": "An illustration for a talk or a team page",
  "images.who.you": "You",
  "images.who.assistant": "Assistant",
  "images.conn.ok": "Connected",
  "images.conn.checking": "Checking…",
  "images.conn.blocked": "Not available",
  "images.conn.busy": "Busy",
  "images.size.square": "Square (1024×1024)",
  "images.size.landscape": "Landscape (1792×1024)",
  "images.size.portrait": "Portrait (1024×1792)",
  "images.phase.requesting": "Sending the request…",
  "images.phase.thinking": "Thinking…",
  "images.phase.imaging": "Generating the picture…",
  "images.status.running": "Generating…",
  "images.status.succeeded": "Done",
  "images.status.failed": "Failed",
  "images.status.cancelled": "Cancelled",
  "images.status.interrupted": "Interrupted",
  "images.live.banner": "A reply is being generated…",
  "images.ready.ok": "Workbench is ready",
  "images.ready.checking": "Checking whether the workbench is ready…",
  "images.ready.noCredential": "Save an API key first to use the workbench.",
  "images.ready.router": "The local router is not running or not healthy. Start it on the router page.",
  "images.ready.catalog": "No chat model or image model is available for your API key.",
  "images.ready.modelMissing": "This conversation's model is no longer available. Choose another model.",
  "images.ready.storeCorrupt": "The workbench storage is damaged. Rebuild it to continue; damaged conversations are set aside.",
  "images.ready.storeIncompatible": "The workbench storage was written by a newer version. Update the application to open it.",
  "images.ready.busy": "Another workbench operation is running.",
  "images.ready.unknown": "The workbench is not ready.",
  "images.error.busy": "Another operation is already running. Wait for it to finish.",
  "images.error.empty": "Type a message or add a reference picture.",
  "images.error.tooLarge": "The message is too long.",
  "images.error.imageInvalid": "The picture must be a static PNG, JPEG or WebP.",
  "images.error.imageTooLarge": "The picture is too large: at most 20 MB and the pixel limit.",
  "images.error.noReference": "Editing needs a reference picture in this conversation.",
  "images.error.cancelled": "The operation was cancelled.",
  "images.error.interrupted": "The operation was interrupted.",
  "images.error.chatFailed": "The chat request failed.",
  "images.error.imageFailed": "The picture could not be generated.",
  "images.error.timeout": "The request timed out.",
  "images.error.identity": "The local router's identity changed. Check the router page, then try again.",
  "images.error.redial": "The secure connection to the router had to be re-established. Send again.",
  "images.error.notReady": "The workbench is not ready.",
  "images.error.storeCorrupt": "The workbench storage is damaged.",
  "images.error.storeIncompatible": "The workbench storage needs a newer version of the application.",
  "images.error.failed": "The workbench operation failed."
};

// src/i18n/zh-CN.ts
var zh_CN_default = {
  "identity.title": "GitCode 身份认证",
  "identity.keyIndependent": "设备登录与 API 密钥相互独立：登录用于向中继证明这台电脑的身份，API 密钥决定你可以使用哪些模型。",
  "identity.account": "账户",
  "identity.expires": "证书到期时间",
  "identity.remotePending": "上一张设备证书仍在等待服务器吊销，系统会自动重试。",
  "identity.confirm": "请在浏览器确认登录并核对确认码 {code}；完成后将自动进入应用。",
  "identity.failed": "登录认证暂时未完成，可重试或重新发起登录。",
  "identity.connect": "使用 GitCode 登录",
  "identity.renew": "续期证书",
  "identity.disconnect": "断开连接",
  "identity.phase.disconnected": "未登录",
  "identity.phase.authorizing": "等待在浏览器中确认",
  "identity.phase.connected": "已登录",
  "identity.phase.renewing": "正在续期设备证书",
  "identity.phase.expired": "设备证书已过期",
  "identity.phase.reauth_required": "需要重新登录",
  "identity.phase.rejected": "登录被拒绝",
  "identity.phase.revocation_pending": "正在吊销设备证书",
  "identity.error.certServiceUnavailable": "证书服务暂时不可用，请稍后重试。",
  "identity.error.networkUnavailable": "无法连接登录服务，请检查网络连接后重试。",
  "identity.error.membershipRequired": "该账户不属于所需的 GitCode 组织。请联系管理员开通权限后重新登录。",
  "identity.error.certReauthRequired": "设备证书已无法续期，请重新登录。",
  "identity.error.operationConflict": "另一项证书操作正在进行，请稍候再试。",
  "identity.error.storageUnavailable": "无法读写本机的身份数据，请检查数据目录的权限和剩余空间。",
  "identity.error.busy": "身份服务正忙，请稍后重试。",
  "identity.error.invalidState": "本机保存的身份状态无效，请重新登录。",
  "app.homeAria": "HalverineRouter 首页",
  "app.navigationAria": "主导航",
  "app.localMode": "本地模式",
  "app.safeControlPlane": "安全控制面",
  "app.controlDesk": "控制台",
  "app.sidebarCollapse": "收起侧边栏",
  "app.sidebarExpand": "展开侧边栏",
  "app.sidebarExpandShort": "展开",
  "app.updateBadgeAria": "有可用更新",
  "nav.router": "本地路由",
  "nav.routerShort": "路由",
  "nav.agents": "Agent 配置",
  "nav.agentsShort": "配置",
  "nav.apiKeys": "API 密钥",
  "nav.apiKeysShort": "密钥",
  "nav.usage": "用量统计",
  "nav.usageShort": "用量",
  "nav.images": "图像工作台",
  "nav.imagesShort": "图像",
  "nav.logs": "运行日志",
  "nav.logsShort": "日志",
  "nav.settings": "设置",
  "nav.settingsShort": "设置",
  "section.router.title": "本地路由",
  "section.agents.title": "Agent 配置",
  "section.apiKeys.title": "API 密钥",
  "section.usage.title": "API 密钥用量",
  "section.images.title": "图像工作台",
  "section.logs.title": "运行日志",
  "section.settings.title": "设置",
  "placeholder.overline": "准备中",
  "placeholder.heading": "此页面暂不可用",
  "placeholder.description": "当前版本尚未包含控制台的这一部分，其他页面可正常使用。",
  "placeholder.waiting": "正在等待应用响应…",
  "placeholder.claude": "Claude Code 通过本地路由发送请求。",
  "placeholder.opencode": "OpenCode 通过本地路由发送请求。",
  "placeholder.codex": "Codex 通过本地路由发送请求。",
  "router.state.notStarted.title": "路由未启动",
  "router.state.notStarted.signal": "未运行",
  "router.state.notStarted.detail": "启动路由后，已配置的 Agent 才能经由本机访问上游中继。",
  "router.state.starting.title": "正在启动路由",
  "router.state.starting.signal": "启动中",
  "router.state.starting.detail": "正在打开监听地址并检查与上游中继的连接…",
  "router.state.healthy.title": "路由运行正常",
  "router.state.healthy.signal": "运行中",
  "router.state.healthy.detail": "Agent 的请求正通过双向 TLS 转发到上游中继。",
  "router.state.degraded.title": "路由运行异常",
  "router.state.degraded.signal": "运行异常",
  "router.state.degraded.detail": "路由仍在接收请求，但上游中继的健康检查未通过；恢复之前请求可能失败。",
  "router.state.stale.title": "健康状态已过期",
  "router.state.stale.signal": "健康状态过期",
  "router.state.stale.detail": "已超过 30 秒未收到健康检查结果。可以重新检查，或等待下一次更新。",
  "router.state.pending.title": "等待首次健康检查",
  "router.state.pending.signal": "等待健康检查",
  "router.state.pending.detail": "路由已在运行，尚未完成对上游中继连接的检查。",
  "router.state.external.title": "正在使用外部启动的路由",
  "router.state.external.signal": "外部运行",
  "router.state.external.detail": "一个在桌面应用之外启动的兼容路由正在使用此地址，请在启动它的地方将其停止。",
  "router.state.occupied.title": "地址被其他程序占用",
  "router.state.occupied.signal": "端口被占用",
  "router.state.occupied.detail": "另一个进程正在监听路由地址，路由因此无法启动。可在下方查看该进程。",
  "router.state.failed.title": "路由启动失败",
  "router.state.failed.signal": "失败",
  "router.state.failed.detail": "请先阅读下方的故障指引，然后重新启动路由。",
  "router.state.unavailable.title": "无法获取路由状态",
  "router.state.unavailable.signal": "未知",
  "router.state.unavailable.detail": "桌面应用无法读取路由状态，下方的诊断信息可帮助维护者查明原因。",
  "router.state.reinstall.title": "路由组件缺失或已损坏",
  "router.state.reinstall.signal": "需要重新安装",
  "router.state.reinstall.detail": "请重新安装 HalverineRouter 桌面版以恢复路由组件。",
  "router.state.stopping.title": "正在停止路由",
  "router.state.stopping.signal": "停止中",
  "router.state.stopping.detail": "正在等待进行中的请求结束…",
  "router.state.legacy.title": "检测到旧版路由正在运行",
  "router.state.legacy.signal": "旧版",
  "router.state.legacy.detail": "在此启动路由即可替换旧版安装：旧版路由会被停止，其设置会被迁移。",
  "router.health.unavailable": "不可用",
  "router.health.unknown": "未知",
  "router.health.checking": "检查中…",
  "router.health.healthy": "正常",
  "router.health.degraded": "异常",
  "router.health.stale": "已过期",
  "router.lastChecked.label": "上次检查",
  "router.lastChecked.never": "从未检查",
  "router.error.load": "无法读取路由状态（{code}）。请先复制诊断快照或导出日志包发给维护者，然后再考虑重新启动。",
  "router.error.start": "无法启动路由。请查看日志后重试。",
  "router.error.stop": "无法停止路由。请重试；如果仍然失败，请导出日志包发给维护者。",
  "router.error.health": "无法检查上游中继的健康状态。路由可能仍可使用，请稍后重试。",
  "router.error.sidecarReinstall": "路由组件缺失或未通过校验，请重新安装 HalverineRouter 桌面版。",
  "router.copySnapshot": "复制诊断快照",
  "router.exportBundle": "导出日志包",
  "router.exportHint": "日志包包含已去除敏感信息的日志和诊断数据，可直接发给维护者。",
  "router.snapshotCopied": "诊断快照已复制。",
  "router.snapshotCopyFailed": "无法复制诊断快照。",
  "router.exportCancelled": "已取消导出。",
  "router.exportFailed": "无法导出日志包。",
  "router.failureDiagnostics": "故障诊断",
  "router.failureTechnicalDetails": "技术细节",
  "router.failureTechnicalHint": "报告问题时请附上以下内容。",
  "router.failureLastError": "最近一次错误",
  "router.failureRecentLogs": "最近的日志",
  "router.viewFullRuntimeLogs": "查看完整运行日志",
  "router.panelOverline": "路由状态",
  "router.instrumentNote": "状态每隔几秒自动更新。",
  "router.processStatus": "进程状态",
  "router.processStatusLastKnown": "进程状态（上次已知）",
  "router.upstreamHealth": "上游健康状态",
  "router.upstreamHealthLastKnown": "上游健康状态（上次已知）",
  "router.localAddress": "本地地址",
  "router.actionsAria": "路由操作",
  "router.start": "启动路由",
  "router.stop": "停止路由",
  "router.retryHealth": "重新检查健康状态",
  "router.next": "下一步",
  "router.agentNotice": "在本应用中配置的 Agent 会将请求发送到此地址。",
  "router.goToAgents": "配置 Agent",
  "router.failureGuide.overline": "故障指引",
  "router.failureGuide.nextStep": "建议操作",
  "router.failureGuide.upstream.title": "无法连接上游中继",
  "router.failureGuide.upstream.detail": "路由已打开 {listen}，但对上游中继的检查失败，因此无法转发请求。",
  "router.failureGuide.upstream.action": "请检查网络连接和设备登录状态，然后重新启动路由。",
  "router.failureGuide.credentials.title": "设备证书无法使用",
  "router.failureGuide.credentials.detail": "路由无法加载用于双向 TLS 连接的设备证书或私钥。",
  "router.failureGuide.credentials.action": "请重新登录，然后启动路由。",
  "router.failureGuide.configuration.title": "路由设置无效",
  "router.failureGuide.configuration.detail": "路由在监听 {listen} 之前拒绝了它的设置。",
  "router.failureGuide.configuration.action": "如果你改过端口，请恢复默认地址，然后重新启动路由。",
  "router.failureGuide.log-storage.title": "路由无法写入日志",
  "router.failureGuide.log-storage.detail": "路由无法创建或打开日志文件。",
  "router.failureGuide.log-storage.action": "请确认日志目录存在且可写，并且磁盘有剩余空间。",
  "router.failureGuide.local-port.title": "地址 {listen} 不可用",
  "router.failureGuide.local-port.detail": "另一个程序正在使用 {listen}，或系统不允许路由在此地址监听。",
  "router.failureGuide.local-port.action": "请退出占用该端口的程序，然后重新启动路由。",
  "router.failureGuide.local-port-reserved.title": "系统保留了 {listen}",
  "router.failureGuide.local-port-reserved.detail": "操作系统拒绝访问 {listen}：该端口在这台电脑上已被保留或排除。",
  "router.failureGuide.local-port-reserved.action": "请在下方选择其他端口，桌面应用会重启以使用新端口。",
  "router.listenOverride.overline": "监听地址",
  "router.listenOverride.heading": "改用其他端口",
  "router.listenOverride.detail": "路由将在 127.0.0.1 上监听你选择的端口。之后请重新配置 Agent，使其使用新地址。",
  "router.listenOverride.portLabel": "端口",
  "router.listenOverride.hostPrefix": "地址 127.0.0.1:",
  "router.listenOverride.apply": "应用并重启",
  "router.listenOverride.reset": "恢复默认地址",
  "router.listenOverride.resetHint": "由于你改用了其他端口，路由正在监听 {listen}。",
  "router.listenOverride.invalidConfig": "已保存的端口设置无效，请恢复默认地址后继续。",
  "router.listenOverride.invalidPort": "请输入 1 到 65535 之间的端口号。",
  "router.listenOverride.unavailable": "只有在系统拒绝当前端口、且没有其他进程占用时，才能改用其他端口。",
  "router.listenOverride.failed": "无法保存端口设置，请重试。",
  "router.listenOverride.restarting": "已保存，正在重启桌面应用…",
  "router.listenOverride.restartBlocked": "未保存：有其他操作或未保存的 Agent 配置正在进行，应用暂时无法重启。请先完成后再试。",
  "router.failureGuide.process-launch.title": "无法启动路由进程",
  "router.failureGuide.process-launch.detail": "系统未允许桌面应用启动路由。",
  "router.failureGuide.process-launch.action": "请重新启动路由；如果问题反复出现，请重新安装应用。",
  "router.failureGuide.process-identity.title": "无法验证路由进程",
  "router.failureGuide.process-identity.detail": "无法确认在 {listen} 上响应的进程是本应用的路由。",
  "router.failureGuide.process-identity.action": "请停止其他路由副本，然后在此重新启动。",
  "router.failureGuide.readiness.title": "路由未能就绪",
  "router.failureGuide.readiness.detail": "路由已启动，但未能及时在 {listen} 上响应。",
  "router.failureGuide.readiness.action": "请重新启动；如果仍然失败，请导出日志包发给维护者。",
  "router.failureGuide.component-identity.title": "路由组件校验失败",
  "router.failureGuide.component-identity.detail": "在 {listen} 上响应的路由与本应用的版本不一致。",
  "router.failureGuide.component-identity.action": "请停止另一个路由，或重新安装应用使两者版本一致。",
  "router.failureGuide.state-reconcile.title": "路由状态不一致",
  "router.failureGuide.state-reconcile.detail": "已保存的路由状态与正在运行的路由不一致。",
  "router.failureGuide.state-reconcile.action": "请停止在别处启动的路由，然后在此重新启动。",
  "router.failureGuide.state-storage.title": "无法保存路由状态",
  "router.failureGuide.state-storage.detail": "无法写入记录路由状态的文件。",
  "router.failureGuide.state-storage.action": "请检查数据目录的权限和剩余空间，然后重新启动。",
  "router.failureGuide.shutdown.title": "路由未能正常关闭",
  "router.failureGuide.shutdown.detail": "上一个路由未能及时停止，可能仍占用 {listen}。",
  "router.failureGuide.shutdown.action": "请稍等片刻后重新启动；如果地址仍被占用，请重启电脑。",
  "router.failureGuide.unexpected-exit.title": "路由意外退出",
  "router.failureGuide.unexpected-exit.detail": "路由进程在启动后自行退出。",
  "router.failureGuide.unexpected-exit.action": "请重新启动；如果再次发生，请导出日志包发给维护者。",
  "router.failureGuide.process-exit.title": "路由在启动过程中退出",
  "router.failureGuide.process-exit.detail": "路由进程在准备好监听 {listen} 之前就已退出。",
  "router.failureGuide.process-exit.action": "请查看下方最近的日志，然后重新启动。",
  "router.failureGuide.sidecar-resolution.title": "找不到路由组件",
  "router.failureGuide.sidecar-resolution.detail": "无法找到随应用安装的路由组件。",
  "router.failureGuide.sidecar-resolution.action": "请重新安装 HalverineRouter 桌面版。",
  "router.failureGuide.spawn.title": "无法启动路由组件",
  "router.failureGuide.spawn.detail": "系统拒绝运行路由组件。",
  "router.failureGuide.spawn.action": "请确认应用文件完整，或重新安装应用。",
  "router.failureGuide.handshake.title": "与路由握手失败",
  "router.failureGuide.handshake.detail": "路由组件已启动，但未能与桌面应用完成握手。",
  "router.failureGuide.handshake.action": "请重新启动；如果仍然失败，请重新安装应用。",
  "router.failureGuide.protocol-parse.title": "无法解析路由的响应",
  "router.failureGuide.protocol-parse.detail": "路由组件发送了桌面应用无法识别的响应。",
  "router.failureGuide.protocol-parse.action": "请重新安装应用，使应用与路由组件版本一致。",
  "router.failureGuide.watchdog-timeout.title": "路由停止响应",
  "router.failureGuide.watchdog-timeout.detail": "路由组件未在限定时间内响应。",
  "router.failureGuide.watchdog-timeout.action": "请重新启动；如果再次发生，请导出日志包发给维护者。",
  "router.failureGuide.internal.title": "路由内部错误",
  "router.failureGuide.internal.detail": "路由因无法归类的原因失败。",
  "router.failureGuide.internal.action": "请导出日志包发给维护者，然后重新启动路由。",
  "router.occupant.overline": "端口占用",
  "router.occupant.heading": "占用路由地址的进程",
  "router.occupant.inspecting": "正在检查占用该端口的进程…",
  "router.occupant.process": "进程",
  "router.occupant.pid": "进程号",
  "router.occupant.executable": "可执行文件",
  "router.occupant.forceAction": "结束该进程",
  "router.occupant.retry": "重新检查",
  "router.occupant.copyCommand": "复制命令",
  "router.occupant.commandCopied": "命令已复制。",
  "router.occupant.commandCopyFailed": "无法复制命令。",
  "router.occupant.dialogOverline": "端口占用",
  "router.occupant.dialogTitle": "结束占用此端口的进程？",
  "router.occupant.warning": "该进程会被立即终止，其中未保存的工作将会丢失。",
  "router.occupant.pidOnlyWarning": "只能核实进程号，无法核实进程名称和可执行文件。请确认这正是你预期的进程后再结束它。",
  "router.occupant.cancel": "取消",
  "router.occupant.confirm": "结束进程",
  "router.occupant.terminating": "正在结束进程…",
  "router.occupant.error.not-owned": "该进程属于其他用户，无法在此结束。",
  "router.occupant.error.unverifiable": "无法核实该进程，因此不会结束它。请重新检查。",
  "router.occupant.error.protected": "这是受保护的进程，不会被结束。",
  "router.occupant.error.changed": "占用该端口的进程已变化或已退出。请先重新检查，再决定是否结束进程。",
  "router.occupant.error.permissionDenied": "结束进程时权限被拒绝。",
  "router.occupant.error.terminationFailed": "无法结束该进程。",
  "router.occupant.error.releaseTimeout": "进程已结束，但端口未能及时释放，请重新检查。",
  "router.occupant.error.temporary": "由于临时原因未能结束进程，请重试。",
  "router.occupant.reason.serviceManaged": "该进程由系统服务管理，结束后会被重新启动。请改为停止该服务。",
  "router.occupant.reason.insufficientPrivilege": "你没有权限结束该进程。请自行停止它，或联系管理员。",
  "router.occupant.reason.differentUser": "该进程以其他用户身份运行，请联系该用户或管理员将其停止。",
  "router.occupant.reason.protectedProcess": "这是受保护的进程，无法在此结束。",
  "router.occupant.reason.identityUnavailable": "无法识别该进程，因此无法在此安全地结束它。",
  "router.occupant.supervisor.windows": "使用以下命令停止该 Windows 服务：",
  "router.occupant.supervisor.systemdUser": "使用以下命令停止该用户服务：",
  "router.occupant.supervisor.systemdSystem": "使用以下命令停止该系统服务（需要管理员权限）：",
  "router.occupant.supervisor.generic": "请停止管理该进程的服务，然后启动路由。",
  "router.occupant.observation.observing": "正在观察端口是否释放…",
  "router.occupant.observation.released": "端口已释放，现在可以启动路由。",
  "router.occupant.observation.reoccupied": "端口再次被占用。",
  "router.occupant.observation.termination-ineffective": "仍是同一个进程占用该端口：结束操作没有持续生效。",
  "router.occupant.observation.replacement": "上一个进程结束后，另一个进程占用了该端口。",
  "router.occupant.observation.supervisorGuidance": "可能有系统服务等守护程序在重新启动它。请停止该服务，然后启动路由。",
  "logs.error.load": "无法读取日志。",
  "logs.error.open": "无法打开日志目录。",
  "logs.error.copy": "无法复制诊断信息。",
  "logs.opened": "已打开日志目录。",
  "logs.copied": "诊断信息已复制。",
  "logs.copiedSnapshot": "无法获取完整诊断信息，已改为复制诊断快照。",
  "logs.overline": "运行日志",
  "logs.heading": "最近 {count} 行",
  "logs.refresh": "刷新",
  "logs.openLocation": "打开日志目录",
  "logs.copyDiagnostics": "复制诊断信息",
  "logs.exportBundle": "导出日志包",
  "logs.loading": "正在加载日志…",
  "logs.empty": "路由尚未写入任何日志。",
  "logs.emptyApp": "没有符合筛选条件的应用日志记录。",
  "logs.source": "来源",
  "logs.boundary": "每一行日志在显示前都已去除敏感信息。",
  "logs.source.router": "路由",
  "logs.source.app": "应用",
  "logs.filter.level": "级别",
  "logs.filter.component": "组件",
  "logs.filter.all": "全部",
  "logs.level.error": "错误",
  "logs.level.warn": "警告",
  "logs.level.info": "信息",
  "logs.level.debug": "调试",
  "logs.component.lifecycle": "生命周期",
  "logs.component.updater": "更新",
  "logs.component.router": "路由",
  "logs.component.command": "命令",
  "logs.component.settings": "设置",
  "logs.component.credential": "API 密钥",
  "logs.component.identity": "设备身份",
  "logs.component.agent": "Agent 配置",
  "logs.component.workbench": "图像工作台",
  "settings.error.load": "无法读取版本或位置信息。",
  "settings.error.autostart": "无法更改开机启动设置。",
  "settings.error.autostartInit": "无法读取开机启动设置。",
  "settings.error.uninstall": "无法完成卸载前准备，请重试。",
  "settings.autostartChanged": "开机启动设置已更新。",
  "settings.on": "开",
  "settings.off": "关",
  "settings.overline": "偏好设置",
  "settings.heading": "应用设置",
  "settings.general": "常规",
  "settings.autostart": "开机启动",
  "settings.autostartDescription": "登录这台电脑时自动启动 HalverineRouter。",
  "settings.language": "语言",
  "settings.languageDescription": "控制台和托盘菜单使用的语言。",
  "settings.chinese": "简体中文",
  "settings.english": "英语（English）",
  "settings.theme": "主题",
  "settings.themeDescription": "控制台的配色。",
  "settings.components": "组件版本",
  "settings.appVersion": "应用程序",
  "settings.externalRouter": "外部路由",
  "settings.locations": "存储位置",
  "settings.dataLocation": "数据目录",
  "settings.logLocation": "日志目录",
  "settings.unavailable": "不可用",
  "settings.prepareTitle": "卸载前准备",
  "settings.prepareDescription": "关闭开机启动、确认已关闭后退出应用，以便干净地卸载。你的数据和 Agent 配置会保留在磁盘上。",
  "settings.prepareAction": "卸载前准备…",
  "settings.prepareConfirm": "将关闭开机启动并退出 HalverineRouter。是否继续？",
  "settings.prepareConfirmTitle": "进行卸载前准备？",
  "settings.prepareConfirmAction": "关闭并退出",
  "settings.theme.warm": "暖色",
  "settings.theme.light": "浅色",
  "settings.theme.dark": "深色",
  "update.checkAction": "检查更新",
  "update.checking": "正在检查更新…",
  "update.currentVersion": "当前版本",
  "update.latestVersion": "最新版本",
  "update.available": "有新版本可用。",
  "update.current": "当前已是最新版本。",
  "update.statusUnavailable": "尚未检查更新。",
  "update.publishedAt": "发布日期",
  "update.releaseNotes": "更新说明",
  "update.historyAction": "版本历史",
  "update.historyClose": "关闭",
  "update.historyEmpty": "暂无版本历史。",
  "update.viewOnGitHub": "在 GitHub 上查看版本发布",
  "update.githubOpenFailed": "无法打开版本发布页面。",
  "update.releaseNotesMissing": "此版本没有更新说明。",
  "update.installAction": "下载并安装",
  "update.installing": "正在安装更新…",
  "update.installConfirm": "将下载并安装 HalverineRouter {version}，安装完成后应用会重启。是否继续？",
  "update.installConfirmTitle": "安装更新？",
  "update.installConfirmAction": "安装并重启",
  "update.downloadProgress": "下载进度",
  "update.progressKnown": "已下载 {downloaded} / {total} 字节",
  "update.progressUnknown": "已下载 {downloaded} 字节…",
  "update.restarting": "更新已安装，正在重启…",
  "update.error.check": "无法检查更新，请稍后重试。",
  "update.error.install": "无法下载或安装更新（{code}）。当前版本未更改，请重试。",
  "update.error.restartBlocked": "更新已安装，但有操作正在进行，应用暂时无法重启。请退出并重新打开 HalverineRouter 以使用新版本。",
  "dialog.cancel": "取消",
  "apikey.overline": "访问凭据",
  "apikey.heading": "你的 API 密钥",
  "apikey.fingerprint": "指纹",
  "apikey.savedAt": "保存时间",
  "apikey.label": "API 密钥",
  "apikey.show": "显示",
  "apikey.hide": "隐藏",
  "apikey.save": "保存密钥",
  "apikey.replace": "替换密钥",
  "apikey.delete": "删除密钥",
  "apikey.saving": "正在保存…",
  "apikey.deleting": "正在删除…",
  "apikey.status.saved": "已保存",
  "apikey.status.absent": "未设置",
  "apikey.status.loading": "正在读取…",
  "apikey.status.note": "密钥只保存在这台电脑上，保存后不会再次显示。",
  "apikey.input.placeholder": "粘贴你的 API 密钥",
  "apikey.deleteConfirm.title": "删除 API 密钥？",
  "apikey.deleteConfirm.description": "密钥将从这台电脑上删除。在保存新密钥之前，模型发现、用量统计和图像工作台都将无法使用；之前写入的 Agent 配置文件会保留其副本，直到你执行清理。",
  "apikey.deleteConfirm.confirm": "删除",
  "apikey.deleteConfirm.cancel": "取消",
  "apikey.explainer.usage.heading": "密钥的用途",
  "apikey.explainer.usage.agentFiles": "配置 Agent 时，密钥会写入该 Agent 的配置，使其能够通过本地路由完成认证。",
  "apikey.explainer.usage.catalog": "它还用于发现你可使用的模型、显示用量，以及图像工作台。",
  "apikey.storage.label": "存储位置",
  "apikey.explainer.storage.note": "只有你的用户账户可以读取密钥文件。",
  "apikey.path.loading": "正在读取位置…",
  "apikey.error.length": "密钥不能为空，且不能超过 16 KiB。",
  "apikey.error.io": "无法读写密钥文件，请检查数据目录的权限和剩余空间。",
  "apikey.error.invalid": "密钥或已保存的密钥文件无效，请重新粘贴并保存。",
  "apikey.error.lock": "另一项操作正在使用密钥，请稍后重试。",
  "apikey.error.load": "无法读取 API 密钥。",
  "apikey.usage.overline": "用量",
  "apikey.usage.note": "数据来自上游中继，可能有几分钟延迟。时间以北京时间（UTC+8）显示。",
  "apikey.usage.refresh": "刷新",
  "apikey.usage.refreshing": "正在刷新…",
  "apikey.usage.needKey": "保存 API 密钥后即可查看用量。",
  "apikey.usage.loading": "正在加载用量…",
  "apikey.usage.empty": "该时间段内没有用量。",
  "apikey.usage.asOf": "数据截至",
  "apikey.usage.periodGroup.rolling": "最近时段",
  "apikey.usage.periodGroup.calendar": "自然周期",
  "apikey.usage.period.1h": "最近 1 小时",
  "apikey.usage.period.12h": "最近 12 小时",
  "apikey.usage.period.24h": "最近 24 小时",
  "apikey.usage.period.7d": "最近 7 天",
  "apikey.usage.period.30d": "最近 30 天",
  "apikey.usage.period.today": "今天",
  "apikey.usage.period.this_week": "本周",
  "apikey.usage.period.this_month": "本月",
  "apikey.usage.metric.requests": "请求数",
  "apikey.usage.metric.tokens": "Token 数",
  "apikey.usage.metric.prompt": "输入 Token",
  "apikey.usage.metric.completion": "输出 Token",
  "apikey.usage.metric.cost": "费用",
  "apikey.usage.quota.heading": "消费额度",
  "apikey.usage.quota.unlimited": "不限额",
  "apikey.usage.quota.remaining": "剩余",
  "apikey.usage.quota.resets": "重置时间",
  "apikey.usage.quotas.heading": "消费额度",
  "apikey.usage.quotas.note": "金额单位为美元。",
  "apikey.usage.quotas.provider.all": "全部供应商",
  "apikey.usage.quotas.period.day": "每日",
  "apikey.usage.quotas.period.week": "每周",
  "apikey.usage.quotas.period.month": "每月",
  "apikey.usage.models.heading": "按模型统计",
  "apikey.usage.models.model": "模型",
  "apikey.usage.pagination.label": "分页",
  "apikey.usage.pagination.prev": "上一页",
  "apikey.usage.pagination.next": "下一页",
  "apikey.usage.pagination.summary": "第 {page} 页，共 {total} 页",
  "apikey.usage.filter.label": "筛选模型",
  "apikey.usage.filter.all": "全部模型",
  "apikey.usage.filter.summary": "已选 {count} / {total} 个模型",
  "apikey.usage.filter.empty": "没有符合筛选条件的模型。",
  "apikey.usage.error.unavailable": "该密钥暂无用量数据。",
  "apikey.usage.error.auth": "上游中继拒绝了该 API 密钥，请在 API 密钥页面检查或替换。",
  "apikey.usage.error.invalid": "上游中继返回的用量数据无法解析。",
  "apikey.usage.error.request": "用量请求失败，请检查网络连接后重试。",
  "apikey.usage.error.router": "本地路由尚未就绪。请在路由页面启动它，然后刷新。",
  "apikey.usage.error.load": "无法加载用量。",
  "agents.overview.refresh": "重新检测",
  "agents.overview.refreshing": "正在检测 Agent…",
  "agents.overview.stale": "重新检测失败，当前显示的是上一次的结果。",
  "agents.configuration.invalid": "配置已损坏",
  "agents.configuration.readonly": "只读",
  "agents.configuration.configured": "已接入本地路由",
  "agents.configuration.create": "尚无配置文件",
  "agents.configuration.ready": "可以配置",
  "agents.action.configure": "配置 {agent}",
  "agents.action.edit": "编辑 {agent}",
  "agents.action.create": "为 {agent} 创建配置",
  "agents.issue.credential.notFound": "尚未保存 API 密钥，请先在 API 密钥页面保存。",
  "agents.issue.credential.invalid": "已保存的 API 密钥无效，请在 API 密钥页面替换。",
  "agents.issue.credential.io": "无法读取 API 密钥，请检查数据目录后重试。",
  "agents.issue.credential.locked": "另一项操作正在使用 API 密钥，请稍后重试。",
  "agents.issue.credential.unavailable": "API 密钥不可用，请打开 API 密钥页面检查。",
  "agents.issue.auth": "上游中继拒绝了该 API 密钥，请在 API 密钥页面替换。",
  "agents.issue.discovery": "无法发现模型。请确认路由正在运行，然后重试。",
  "agents.issue.manager": "路由管理器未按预期响应。请重试；如果问题持续，请重新安装应用。",
  "agents.issue.unknown": "发生意外错误（{code}）。",
  "agents.issue.toApiKeys": "前往 API 密钥",
  "agents.issue.replaceApiKey": "替换 API 密钥",
  "agents.issue.retry": "重试",
  "agents.operation.create": "新建",
  "agents.operation.replace": "替换",
  "agents.operation.delete": "删除",
  "agents.operation.backup": "备份",
  "agents.operation.preserve": "保留",
  "agents.mode.merge": "合并到现有文件",
  "agents.mode.rebuild": "重建文件",
  "agents.detection.invalid": "配置文件无法解析为有效配置。",
  "agents.detection.readonly": "配置文件或其所在目录不可写。",
  "agents.detection.configured": "已通过本地路由发送请求。",
  "agents.detection.ready": "已安装，尚未使用本地路由。",
  "agents.detection.create": "尚无配置文件，将新建一个。",
  "agents.guidance.invalid": "请手动修复该文件，或在可用时重建它。",
  "agents.guidance.readonly": "请让该文件及其目录可写，才能在此配置该 Agent。",
  "agents.guidance.configured": "可编辑以更换模型，或执行清理以移除本应用写入的内容。",
  "agents.guidance.ready": "配置后，它将通过本地路由发送请求。",
  "agents.recovery.guidance.eligible": "可以重建该文件：会先备份，再用新配置替换。",
  "agents.recovery.guidance.ineligible": "无法自动重建该文件。请手动解决下列问题后重新检测。",
  "agents.recovery.toggle": "重建 {agent} 配置",
  "agents.recovery.warning": "重建会替换整个文件，你手动添加的设置将会丢失，但会保留一份备份。",
  "agents.recovery.reason.syntaxInvalid": "文件语法无效。",
  "agents.recovery.reason.unsupportedStructure": "文件结构不受支持。",
  "agents.recovery.reason.unreadable": "无法读取文件。",
  "agents.recovery.reason.oversized": "文件过大。",
  "agents.recovery.reason.nonRegular": "该路径不是普通文件。",
  "agents.recovery.reason.linked": "该路径是链接，不会跟随链接。",
  "agents.recovery.reason.notWritable": "文件不可写。",
  "agents.recovery.reason.parentUnavailable": "文件所在目录不存在或无法使用。",
  "agents.recovery.reason.transactionPending": "之前的一次写入仍在恢复中。",
  "agents.recovery.reason.writesDisabled": "已禁止为该 Agent 写入。",
  "agents.recovery.reason.unknown": "由于其他原因无法使用该文件。",
  "agents.migration": "迁移",
  "agents.sourceFile": "源文件",
  "agents.migrationWarning": "设置将从源文件迁移到新的配置文件中。",
  "agents.fileOperations": "文件操作",
  "agents.preserve": "保持不变",
  "agents.keyFile": "包含 API 密钥",
  "agents.sensitiveBackup": "备份包含敏感信息",
  "agents.backupWarning": "备份中可能包含你的 API 密钥，仅限你的用户账户读取。不再需要时请删除。",
  "agents.previewRefreshed": "文件已变化，预览已更新。",
  "agents.overline": "编程 Agent",
  "agents.heading": "让 Agent 接入本地路由",
  "agents.currentStage": "当前步骤",
  "agents.continue": "继续",
  "agents.credentialHeading": "API 密钥",
  "agents.credentialNote": "已保存的 API 密钥会写入 Agent 的配置，使其能够使用本地路由。",
  "agents.discover": "发现模型",
  "agents.discovering": "正在发现模型…",
  "agents.imported": "已导入",
  "agents.commonCatalog": "可用模型",
  "agents.modelCount": "{count} 个模型",
  "agents.catalogSearch": "搜索模型",
  "agents.catalogLabel": "模型目录",
  "agents.catalogEmptySearch": "没有符合搜索条件的模型。",
  "agents.existingDrift": "自上次在此写入后，该文件在本应用之外被修改过。",
  "agents.unavailableModels": "已不可用的模型",
  "agents.initializationSource": "初始配置来源",
  "agents.presetUnavailable": "该 Agent 没有可用的推荐预设。",
  "agents.opencodeModels": "OpenCode 模型",
  "agents.primaryModel": "主模型",
  "agents.roleModel": "该角色使用的模型",
  "agents.activeModel": "当前模型",
  "agents.defaultModel": "默认模型",
  "agents.chooseModel": "选择模型",
  "agents.inheritPrimary": "{role}：使用主模型",
  "agents.enableFable": "为 fable 角色设置模型",
  "agents.advancedExtra": "高级设置",
  "agents.extraJson": "额外设置（JSON）",
  "agents.formatJson": "格式化 JSON",
  "agents.extraValid": "额外设置有效。",
  "agents.unset": "不设置",
  "agents.reasoningEffort": "推理强度",
  "agents.reasoningSummary": "推理摘要",
  "agents.verbosity": "输出详细程度",
  "agents.displayName": "显示名称",
  "agents.contextMode": "上下文模式",
  "agents.contextStandard": "标准",
  "agents.context1m": "1M 上下文",
  "agents.claudeContextWindow": "上下文窗口（Token）",
  "agents.claudeMaxOutputTokens": "最大输出 Token 数",
  "agents.contextLimit": "上下文上限",
  "agents.outputLimit": "输出上限",
  "agents.contextWindow": "上下文窗口",
  "agents.compactLimit": "自动压缩 Token 阈值",
  "agents.compactScope": "自动压缩阈值的计算范围",
  "agents.interleaved": "交错推理",
  "agents.optionsJson": "选项（JSON）",
  "agents.variantsJson": "变体（JSON）",
  "agents.modelExtraJson": "模型额外字段（JSON）",
  "agents.importConfig": "导入…",
  "agents.exportConfig": "导出",
  "agents.fragments": "配置片段",
  "agents.effects": "文件变更",
  "agents.approveDrift": "覆盖在本应用之外所做的更改",
  "agents.approveCodexAuth": "允许 Codex 改用 API 密钥登录，替换当前的登录方式",
  "agents.backToConfigure": "返回配置",
  "agents.selectionNote": "每次只配置一个 Agent。",
  "agents.detecting": "正在检测 Agent…",
  "agents.refresh": "刷新",
  "agents.loading": "正在加载…",
  "agents.noResult": "暂无结果。",
  "agents.mainConfig": "主配置文件",
  "agents.notLocated": "未找到",
  "agents.authFile": "认证文件",
  "agents.format": "格式",
  "agents.notApplicable": "不适用",
  "agents.file": "文件",
  "agents.exists": "已存在",
  "agents.pendingCreate": "将新建",
  "agents.permission": "权限",
  "agents.writable": "可写",
  "agents.routerConfig": "路由连接",
  "agents.notConfigured": "未配置",
  "agents.selected": "已选择",
  "agents.select": "选择",
  "agents.selectAgent": "选择 Agent",
  "agents.selectedCount": "已选择 {count} 个",
  "agents.generatePreview": "预览更改",
  "agents.fileCount": "{count} 个文件",
  "agents.approvalBoundary": "需要你确认的事项",
  "agents.reviewScope": "检查将要发生的变更",
  "agents.oneTimeCredential": "API 密钥会写入文件，但不会在预览中显示。",
  "agents.reviewNote": "在你确认之前不会写入任何内容。",
  "agents.reviewSensitiveBackup": "部分备份将包含你的 API 密钥。",
  "agents.reviewBackup": "每个文件在修改前都会先备份。",
  "agents.approve": "我确认这些更改",
  "agents.cancelDetection": "取消",
  "agents.keyNote": "密钥本身不会显示。",
  "agents.executing": "正在写入…",
  "agents.write": "写入配置",
  "agents.cancelKey": "取消",
  "agents.transactionComplete": "所有更改均已写入并通过验证。",
  "agents.resultHeading": "结果",
  "agents.resultNote": "如果任何步骤失败，所有文件都会从备份恢复。",
  "agents.success": "成功",
  "agents.failure": "失败",
  "agents.rolledBack": "已回滚",
  "agents.errorCode": "错误代码",
  "agents.changed": "已更改的文件",
  "agents.backups": "备份",
  "agents.none": "无",
  "agents.rollbackBackup": "已从备份恢复",
  "agents.finish": "完成",
  "agents.error.detect": "无法检测 Agent。",
  "agents.error.selection": "请只选择一个 Agent。",
  "agents.error.invalid": "配置无效。",
  "agents.error.preview": "无法生成预览。",
  "agents.error.write": "无法写入配置。",
  "agents.error.previewStale": "预览之后文件已发生变化，请重新预览。",
  "agents.error.backupFailed": "无法创建备份，因此未写入任何内容。",
  "agents.error.rolledBack": "写入失败，所有文件均已恢复。",
  "agents.error.rollbackFailed": "写入失败，部分文件未能恢复。请查看下方列出的备份。",
  "agents.error.auth": "上游中继拒绝了该 API 密钥。",
  "agents.error.discovery": "无法发现模型。",
  "agents.error.catalogStale": "模型列表已变化，正在刷新…",
  "agents.error.flowExpired": "本次编辑会话已过期，正在刷新…",
  "agents.error.config": "模型配置无效。",
  "agents.error.import": "无法导入该文件。",
  "agents.error.export": "无法导出配置。",
  "agents.error.preview.configInvalid": "该 Agent 的配置文件无效，无法生成预览。",
  "agents.error.preview.notWritable": "该 Agent 的配置文件不可写。",
  "agents.error.preview.agentNotFound": "找不到该 Agent 的配置。",
  "agents.error.preview.modelState": "已应用模型的记录已损坏。",
  "agents.error.preview.busy": "另一项 Agent 配置操作正在进行，请在其完成后重试。",
  "agents.error.preview.timeout": "生成预览超时，请重试。",
  "agents.error.preview.manager": "路由管理器无法生成预览。",
  "agents.error.preview.unknown": "由于意外原因，预览失败。",
  "agents.stage.select": "选择 Agent",
  "agents.stage.credential": "API 密钥",
  "agents.stage.discover": "发现模型",
  "agents.stage.configure": "配置模型",
  "agents.stage.preview": "预览",
  "agents.stage.write": "写入",
  "agents.stage.result": "结果",
  "agents.card.details": "详情",
  "agents.error.config.catalogModel": "该模型不在已发现的模型目录中。",
  "agents.error.config.baseModel": "请选择基础模型。",
  "agents.error.config.name": "显示名称不能为空。",
  "agents.error.config.contextConflict": "1M 上下文模式不能与该上下文窗口同时使用。",
  "agents.error.config.outputLimit": "输出上限不能大于上下文上限。",
  "agents.error.config.integerRelationship": "自动压缩阈值必须小于上下文窗口。",
  "agents.error.config.contextWindow": "该上下文窗口对此模型无效。",
  "agents.error.config.positiveInteger": "请输入 1 到 9007199254740991 之间的整数。",
  "agents.error.config.extra": "额外设置无效。",
  "agents.error.config.fallback": "请检查标出的字段。",
  "agents.source.existing": "现有配置",
  "agents.source.preset": "推荐预设",
  "agents.modalities.input": "输入",
  "agents.modalities.output": "输出",
  "agents.effect.agent": "所属 Agent",
  "agents.effect.role": "角色",
  "agents.effect.path": "路径",
  "agents.effect.backupPattern": "备份文件名",
  "agents.effect.preserves": "保留内容",
  "agents.effect.warning": "警告",
  "agents.rebuildConfirm.overline": "重建",
  "agents.rebuildConfirm.title": "重建配置文件？",
  "agents.rebuildConfirm.description": "当前文件会先备份，然后被新配置替换。",
  "agents.rebuildConfirm.cancel": "取消",
  "agents.rebuildConfirm.confirm": "重建",
  "agents.panel.back": "返回 Agent 列表",
  "agents.panel.previewLoading": "正在生成预览…",
  "agents.panel.reloading": "正在重新加载…",
  "agents.panel.readonly": "无法在此编辑该 Agent。",
  "agents.panel.blockedDirty": "该 Agent 的文件发生了需要重新开始的变化。如需保留草稿，请先导出，然后放弃更改。",
  "agents.panel.retry": "重试",
  "agents.panel.discard": "放弃更改",
  "agents.panel.reloadFailed": "写入后无法重新加载该 Agent（{code}）。",
  "agents.panel.operationFailed": "操作失败（{code}）。",
  "agents.panel.writeComplete": "配置已写入。",
  "agents.panel.refreshFailed": "无法检查该 Agent 的文件是否有变化（{code}）。",
  "agents.panel.refreshConflict": "编辑期间，该 Agent 的文件在本应用之外被修改。保留你的草稿还是放弃？",
  "agents.panel.keepDraft": "保留草稿",
  "agents.panel.importedSource": "导入的文件",
  "agents.panel.continueEditing": "继续编辑",
  "agents.panel.status": "状态",
  "agents.panel.unsaved": "有未保存的更改",
  "agents.panel.ready": "就绪",
  "agents.panel.previewSteps": "预览步骤",
  "agents.panel.configurationState": "配置状态",
  "agents.leave.overline": "未保存的更改",
  "agents.leave.title": "放弃更改并离开？",
  "agents.leave.description": "你对 Agent 配置的更改尚未写入，离开后将会丢失。",
  "agents.leave.busy": "Agent 配置操作正在进行。请等待操作完成后再离开。",
  "agents.leave.cancel": "留在此页",
  "agents.leave.confirm": "放弃并离开",
  "agents.cleanup.action": "清理",
  "agents.cleanup.overline": "清理配置",
  "agents.cleanup.heading": "移除本应用写入的内容",
  "agents.cleanup.loading": "正在生成清理预览…",
  "agents.cleanup.keyFree": "清理后，该 Agent 的文件中将不再包含 API 密钥。",
  "agents.cleanup.review": "检查变更",
  "agents.cleanup.removedPaths": "将删除的文件",
  "agents.cleanup.fileEffects": "文件变更",
  "agents.cleanup.authRemoved": "本应用为该 Agent 设置的登录信息将被移除。",
  "agents.cleanup.globalKeyRetained": "你的 API 密钥仍保存在本应用中。",
  "agents.cleanup.backupsRetained": "备份会被保留。",
  "agents.cleanup.approveDrift": "同时移除在本应用之外修改过的设置",
  "agents.cleanup.write": "开始清理",
  "agents.cleanup.writing": "正在清理…",
  "agents.cleanup.stale": "预览之后文件已发生变化，请重新预览。",
  "agents.cleanup.ambiguous": "无法确认清理结果，请重新预览以查看当前状态。",
  "agents.cleanup.repreview": "重新预览",
  "agents.cleanup.failed": "清理失败。",
  "agents.cleanup.retryPreview": "重试预览",
  "agents.cleanup.retryWrite": "重试清理",
  "agents.cleanup.completeOverline": "已完成",
  "agents.cleanup.complete": "清理完成",
  "agents.cleanup.completeNote": "该 Agent 已不再使用本地路由。",
  "agents.cleanup.finish": "返回 Agent 列表",
  "agents.cleanup.diagnostic.modelStateInvalid": "已应用模型的记录已损坏，清理只会移除能够识别的内容。",
  "agents.cleanup.diagnostic.writesDisabled": "已禁止写入，目前无法清理。",
  "images.brand": "图像工作台",
  "images.newConversation": "新建对话",
  "images.newConversationShort": "新建",
  "images.uploadShort": "上传",
  "images.composerInputHint": "按 Enter 发送，Shift+Enter 换行",
  "images.deleteConversation": "删除对话",
  "images.deleteConfirmTitle": "删除这个对话？",
  "images.deleteConfirm": "该对话及其中的图片将从这台电脑上删除，且无法恢复。",
  "images.deleteCancel": "取消",
  "images.deleteAction": "删除",
  "images.emptyTitle": "从一个想法开始",
  "images.emptyBody": "描述你想生成的图片，或上传一张图片进行修改。",
  "images.suggestions": "试试这些",
  "images.referenceChip": "参考图",
  "images.clearReferenceShort": "移除",
  "images.chatModel": "对话模型",
  "images.imageModel": "图像模型",
  "images.size": "尺寸",
  "images.send": "发送",
  "images.imagine": "生成图片",
  "images.stop": "停止",
  "images.composerPlaceholder": "描述你想看到的画面…",
  "images.composerHint": "请求会使用你的 API 密钥经由本地路由发送。",
  "images.upload": "上传参考图",
  "images.clearReference": "移除参考图",
  "images.quote": "用作参考图",
  "images.regenerate": "重新生成",
  "images.save": "保存图片",
  "images.referenceLabel": "参考图",
  "images.editWarning": "所选图像模型未经过图片编辑验证，生成结果可能不会参照参考图。",
  "images.storageNotice": "对话和图片只保存在这台电脑上。",
  "images.limits": "参考图：静态 PNG、JPEG 或 WebP，最大 20 MB。",
  "images.refreshReady": "重新检查",
  "images.rebuild": "重建存储",
  "images.rebuildDone": "工作台存储已重建。",
  "images.dropHint": "将图片拖放到此处作为参考图",
  "images.untitled": "新对话",
  "images.noConversations": "还没有对话。",
  "images.starterOverline": "快速开始",
  "images.generatedAlt": "生成的图片",
  "images.referenceAlt": "参考图",
  "images.history.expand": "展开对话列表",
  "images.history.collapse": "收起对话列表",
  "images.dial.chat": "对话",
  "images.dial.image": "图像",
  "images.chip.cat": "一只橘猫在洒满阳光的窗台上打盹，柔和的水彩风格",
  "images.chip.edit": "改成夜景，加上温暖的街灯",
  "images.chip.poster": "一张开发者聚会的极简海报，使用双色的醒目几何图形",
  "images.chip.arch": "画一张架构图：笔记本电脑上的编程 Agent 把请求发给本地路由，本地路由再通过双向 TLS 转发到上游中继",
  "images.chip.cicd": "画一条从左到右的 CI/CD 流水线：提交、构建、测试、签名、发布，每一步配一个简洁图标",
  "images.chip.aiPair": "一幅友好的扁平风插画：开发者和 AI 助手在同一张桌前结对编程",
  "images.chip.cat.label": "窗台上的猫",
  "images.chip.edit.label": "改成夜景",
  "images.chip.poster.label": "聚会海报",
  "images.chip.arch.label": "架构图",
  "images.chip.arch.desc": "把系统描述变成清晰的架构图",
  "images.chip.cicd.label": "CI/CD 流水线",
  "images.chip.cicd.desc": "一眼看清构建与发布步骤",
  "images.chip.aiPair.label": "AI 结对编程",
  "images.chip.aiPair.desc": "适合演讲或团队页面的插画",
  "images.who.you": "你",
  "images.who.assistant": "助手",
  "images.conn.ok": "已连接",
  "images.conn.checking": "检查中…",
  "images.conn.blocked": "不可用",
  "images.conn.busy": "忙碌中",
  "images.size.square": "方形（1024×1024）",
  "images.size.landscape": "横向（1792×1024）",
  "images.size.portrait": "纵向（1024×1792）",
  "images.phase.requesting": "正在发送请求…",
  "images.phase.thinking": "正在思考…",
  "images.phase.imaging": "正在生成图片…",
  "images.status.running": "生成中…",
  "images.status.succeeded": "已完成",
  "images.status.failed": "失败",
  "images.status.cancelled": "已取消",
  "images.status.interrupted": "已中断",
  "images.live.banner": "正在生成回复…",
  "images.ready.ok": "工作台已就绪",
  "images.ready.checking": "正在检查工作台是否就绪…",
  "images.ready.noCredential": "请先保存 API 密钥，再使用工作台。",
  "images.ready.router": "本地路由未运行或状态异常，请在路由页面启动它。",
  "images.ready.catalog": "你的 API 密钥没有可用的对话模型或图像模型。",
  "images.ready.modelMissing": "该对话使用的模型已不可用，请选择其他模型。",
  "images.ready.storeCorrupt": "工作台存储已损坏。重建后即可继续使用，损坏的对话会被单独保留。",
  "images.ready.storeIncompatible": "工作台存储由更新的版本写入，请更新应用后再打开。",
  "images.ready.busy": "另一项工作台操作正在进行。",
  "images.ready.unknown": "工作台尚未就绪。",
  "images.error.busy": "另一项操作正在进行，请等待其完成。",
  "images.error.empty": "请输入消息或添加参考图。",
  "images.error.tooLarge": "消息过长。",
  "images.error.imageInvalid": "图片必须是静态的 PNG、JPEG 或 WebP。",
  "images.error.imageTooLarge": "图片过大：不能超过 20 MB 及像素上限。",
  "images.error.noReference": "编辑图片需要在该对话中提供参考图。",
  "images.error.cancelled": "操作已取消。",
  "images.error.interrupted": "操作已中断。",
  "images.error.chatFailed": "对话请求失败。",
  "images.error.imageFailed": "图片生成失败。",
  "images.error.timeout": "请求超时。",
  "images.error.identity": "本地路由的身份已变化，请检查路由页面后重试。",
  "images.error.redial": "与路由的安全连接需要重新建立，请重新发送。",
  "images.error.notReady": "工作台尚未就绪。",
  "images.error.storeCorrupt": "工作台存储已损坏。",
  "images.error.storeIncompatible": "工作台存储需要更新版本的应用。",
  "images.error.failed": "工作台操作失败。"
};

// src/settings.ts
var THEMES = ["warm", "light", "dark"];
var KEY_LANGUAGE = "quorlane.language";
var KEY_THEME = "quorlane.theme";
var KEY_SIDEBAR = "quorlane.sidebar.collapsed";
function read(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}
function write(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
  }
}
function parseLanguage(stored) {
  return stored === "en" ? "en" : "zh-CN";
}
function parseTheme(stored) {
  return THEMES.includes(stored ?? "") ? stored : "warm";
}
function parseSidebarCollapsed(stored) {
  return stored === "1";
}
var readLanguage = () => parseLanguage(read(KEY_LANGUAGE));
var storeLanguage = (language) => write(KEY_LANGUAGE, language);
var readTheme = () => parseTheme(read(KEY_THEME));
var readSidebarCollapsed = () => parseSidebarCollapsed(read(KEY_SIDEBAR));
var storeSidebarCollapsed = (collapsed) => write(KEY_SIDEBAR, collapsed ? "1" : "0");
function applyTheme(theme) {
  const root2 = document.documentElement;
  root2.dataset.theme = theme;
  root2.style.colorScheme = theme === "dark" ? "dark" : "light";
}
function setTheme(theme) {
  write(KEY_THEME, theme);
  applyTheme(theme);
}

// src/i18n/index.ts
var TABLES = { "zh-CN": zh_CN_default, en: en_default };
var hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
function lookup(tables, language, key, params) {
  const own = tables[language];
  const fallback = tables["zh-CN"];
  const text3 = hasOwn(own, key) ? own[key] : hasOwn(fallback, key) ? fallback[key] : key;
  if (!params) return text3;
  return text3.replace(/\{([^{}]+)\}/g, (whole, name) => hasOwn(params, name) ? String(params[name]) : whole);
}
var current = "zh-CN";
var subscribers = /* @__PURE__ */ new Set();
function t3(key, params) {
  return lookup(TABLES, current, key, params);
}
function apply(next) {
  current = next;
  document.documentElement.lang = next;
  client.setNativeLanguage(next).catch(() => {
  });
}
function initLanguage() {
  apply(readLanguage());
  return current;
}
function setLanguage(next) {
  storeLanguage(next);
  if (next === current) return;
  apply(next);
  for (const subscriber of [...subscribers]) subscriber(next);
}
function subscribeLanguage(subscriber) {
  subscribers.add(subscriber);
  return () => subscribers.delete(subscriber);
}
function useLanguage() {
  const [value, setValue] = d2(current);
  h2(() => {
    setValue(current);
    return subscribeLanguage(setValue);
  }, []);
  return value;
}

// src/lib/hooks.ts
function useSubscription(subscribe, handler, onSubscribed) {
  const latest = A2(handler);
  latest.current = handler;
  const ready = A2(onSubscribed);
  ready.current = onSubscribed;
  h2(() => {
    let live = true;
    let stop = null;
    subscribe((payload) => {
      if (live) latest.current(payload);
    }).then(
      (unlisten) => {
        if (!live) {
          unlisten();
          return;
        }
        stop = unlisten;
        ready.current?.();
      },
      () => {
      }
    );
    return () => {
      live = false;
      stop?.();
    };
  }, []);
}

// node_modules/preact/jsx-runtime/dist/jsxRuntime.module.js
var f3 = 0;
function u3(e3, t4, n2, o3, i3, u4) {
  t4 || (t4 = {});
  var a3, c3, p3 = t4;
  if ("ref" in p3) for (c3 in p3 = {}, t4) "ref" == c3 ? a3 = t4[c3] : p3[c3] = t4[c3];
  var l3 = { type: e3, props: p3, key: n2, ref: a3, __k: null, __: null, __b: 0, __e: null, __c: null, constructor: void 0, __v: --f3, __i: -1, __u: 0, __source: i3, __self: u4 };
  if ("function" == typeof e3 && (a3 = e3.defaultProps)) for (c3 in a3) void 0 === p3[c3] && (p3[c3] = a3[c3]);
  return l.vnode && l.vnode(l3), l3;
}

// src/ui/Dialog.tsx
var FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';
function useModalFocus(container, onEscape, returnTo) {
  const escape = A2(onEscape);
  escape.current = onEscape;
  _2(() => {
    const opener = returnTo ?? (document.activeElement instanceof HTMLElement ? document.activeElement : null);
    const onKey = (event) => {
      const box = container.current;
      if (!box) return;
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        escape.current();
        return;
      }
      if (event.key !== "Tab") return;
      const items = [...box.querySelectorAll(FOCUSABLE)];
      if (items.length === 0) {
        event.preventDefault();
        return;
      }
      const first = items[0];
      const last = items[items.length - 1];
      const active = document.activeElement;
      if (event.shiftKey && (active === first || !box.contains(active))) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (active === last || !box.contains(active))) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      if (opener) queueMicrotask(() => opener.isConnected && opener.focus());
    };
  }, [container]);
}
function ConfirmDialog(props) {
  const box = A2(null);
  const cancel = A2(null);
  const titleId = g2();
  const descriptionId = g2();
  useModalFocus(box, props.onCancel, props.opener);
  _2(() => cancel.current?.focus(), []);
  return /* @__PURE__ */ u3("div", { class: "dialog-backdrop", children: /* @__PURE__ */ u3(
    "div",
    {
      ref: box,
      class: "dialog",
      role: "alertdialog",
      "aria-modal": "true",
      "aria-labelledby": titleId,
      "aria-describedby": props.description ? descriptionId : void 0,
      children: [
        props.overline && /* @__PURE__ */ u3("p", { class: "overline", children: props.overline }),
        /* @__PURE__ */ u3("h2", { id: titleId, class: "dialog-title", children: props.title }),
        props.description && /* @__PURE__ */ u3("div", { id: descriptionId, class: "dialog-description", children: props.description }),
        props.children,
        /* @__PURE__ */ u3("div", { class: "dialog-actions", children: [
          /* @__PURE__ */ u3("button", { ref: cancel, type: "button", class: "button", onClick: props.onCancel, children: props.cancelLabel }),
          /* @__PURE__ */ u3(
            "button",
            {
              type: "button",
              class: props.danger ? "button button-danger" : "button button-primary",
              disabled: props.busy,
              onClick: props.onConfirm,
              children: props.confirmLabel
            }
          )
        ] })
      ]
    }
  ) });
}

// src/frame/context.ts
var VIEW_IDS = ["router", "agents", "api-keys", "usage", "images", "logs", "settings"];
var noop = () => {
};
var FrameContext = X({
  view: "router",
  navigate: noop,
  setLeaveGuard: noop,
  setDraftDirty: noop,
  update: { checking: false, result: null, failed: false },
  recheckUpdate: noop
});
var useFrame = () => x2(FrameContext);
function useLeaveGuard(guard) {
  const frame = useFrame();
  _2(() => {
    frame.setLeaveGuard(guard);
    return () => frame.setLeaveGuard(null);
  });
}
function updateAvailable(update) {
  return update.result?.available === true && !!update.result.update;
}

// src/views/router/router.logic.ts
var RUNNING_STATES = ["desktop_owned", "external_compatible", "degraded"];
var DEFAULT_LISTEN = "127.0.0.1:19099";
var HEALTH_STALE_MS = 3e4;
function isRunning(state) {
  return state !== void 0 && RUNNING_STATES.includes(state);
}
var initialRouterState = {
  revision: null,
  receivedAt: null,
  observation: null,
  reoccupiedRevision: null,
  verdict: null,
  terminatedPid: null,
  status: null,
  health: null,
  startFailed: false,
  loadFailed: false,
  reinstall: false,
  error: null,
  running: null,
  inspectRequest: 0
};
var SIDECAR_CODES = /* @__PURE__ */ new Set(["SIDECAR_MISSING", "SIDECAR_INVALID"]);
function applySnapshot(s3, snap, now, redact2) {
  if (s3.revision !== null && !(snap.revision > s3.revision)) return s3;
  const next = { ...s3, revision: snap.revision, receivedAt: now };
  const previousState = s3.status?.state;
  const obs = snap.release_observation?.state ?? null;
  if (obs !== s3.observation) {
    next.observation = obs;
    if (obs === "reoccupied") {
      next.reoccupiedRevision = snap.revision;
    } else {
      next.verdict = null;
      if (obs === "released") next.terminatedPid = null;
    }
  }
  if (snap.status) {
    next.status = snap.status;
    if (!snap.status_error) {
      next.loadFailed = false;
      const state2 = snap.status.state;
      if (next.error?.kind === "load") next.error = null;
      if (isRunning(state2)) {
        next.startFailed = false;
        next.reinstall = false;
        if (next.error?.kind === "start" || next.error?.kind === "sidecar") next.error = null;
      }
      if (state2 === "absent" && next.error?.kind === "stop") next.error = null;
    }
  }
  if (snap.health) {
    next.health = snap.health;
    if (!snap.health_error && next.error?.kind === "health") next.error = null;
  }
  if (!isRunning(next.status?.state)) next.health = null;
  const se = snap.status_error;
  if (se) {
    if (SIDECAR_CODES.has(se.code)) {
      next.reinstall = true;
      next.error = { kind: "sidecar" };
    } else {
      next.loadFailed = true;
      const code = redact2(se.code) + (se.stage ? " / " + redact2(se.stage) : "");
      next.error = { kind: "load", code };
      if (se.stage) {
        next.status = {
          ...next.status ?? { state: "absent" },
          manager_stage: se.stage,
          manager_code: se.code
        };
      }
    }
  } else if (snap.health_error) {
    next.error = { kind: "health" };
  }
  const state = next.status?.state;
  const becameOccupant = state === "unknown_occupant" && previousState !== "unknown_occupant";
  const newReoccupation = obs === "reoccupied" && next.reoccupiedRevision === snap.revision && s3.observation !== "reoccupied";
  if (becameOccupant || newReoccupation) next.inspectRequest = s3.inspectRequest + 1;
  return next;
}
function routerReducer(s3, e3) {
  switch (e3.type) {
    case "snapshot":
      return applySnapshot(s3, e3.snapshot, e3.now, e3.redact);
    case "begin":
      return { ...s3, running: e3.action };
    case "end":
      return { ...s3, running: null };
    case "started":
      return { ...s3, status: e3.status, startFailed: false, reinstall: false, error: null };
    case "startFailed":
      if (e3.code === "ROUTER_DEGRADED" && isRunning(s3.status?.state)) return s3;
      if (e3.code !== void 0 && SIDECAR_CODES.has(e3.code))
        return { ...s3, reinstall: true, error: { kind: "sidecar" } };
      return { ...s3, startFailed: true, error: { kind: "start" } };
    case "stopped":
      return { ...s3, status: e3.status, health: null, error: null };
    case "stopFailed":
      return { ...s3, error: { kind: "stop" } };
    case "healthRead":
      return { ...s3, health: e3.health, error: s3.error?.kind === "health" ? null : s3.error };
    case "healthFailed":
      return { ...s3, error: { kind: "health" } };
    case "forgetObservation":
      return { ...s3, observation: null, reoccupiedRevision: null, verdict: null };
    case "terminated":
      return { ...s3, terminatedPid: e3.pid, health: null };
    case "inspected":
      if (s3.observation !== "reoccupied" || s3.terminatedPid === null) return s3;
      return {
        ...s3,
        verdict: e3.pid === s3.terminatedPid ? "termination-ineffective" : "replacement"
      };
  }
}
function parseTime(text3) {
  if (typeof text3 !== "string") return null;
  const t4 = Date.parse(text3);
  return Number.isNaN(t4) ? null : t4;
}
function healthValue(health, retrying, now) {
  if (retrying) return "checking";
  if (!health) return "unknown";
  const at = parseTime(health.checked_at);
  if (at === null || now - at > HEALTH_STALE_MS) return "stale";
  if (health.status === "unknown") return "unknown";
  return health.status === "ok" ? "healthy" : "degraded";
}
function healthStaleAt(health) {
  const at = parseTime(health?.checked_at);
  return at === null ? null : at + HEALTH_STALE_MS + 1;
}
function displayState(s3, health) {
  if (s3.running === "start") return "starting";
  if (s3.running === "stop") return "stopping";
  if (s3.reinstall) return "reinstall";
  const state = s3.status?.state;
  if (s3.startFailed || state === "start_failed" || state === "stale") return "failed";
  if (s3.loadFailed) {
    if (state === "unknown_occupant") return "occupied";
    if (state === "legacy_managed") return "legacy";
    return "unavailable";
  }
  switch (state) {
    case "starting":
      return "starting";
    case "stopping":
      return "stopping";
    case "desktop_owned":
      return health === "healthy" ? "healthy" : "degraded";
    case "external_compatible":
      return health === "healthy" ? "external" : "degraded";
    case "degraded":
      return "degraded";
    case "unknown_occupant":
      return "occupied";
    case "legacy_managed":
      return "legacy";
    default:
      return "not-started";
  }
}
var STATE_KEY = {
  "not-started": "notStarted",
  starting: "starting",
  healthy: "healthy",
  degraded: "degraded",
  external: "external",
  occupied: "occupied",
  failed: "failed",
  unavailable: "unavailable",
  reinstall: "reinstall",
  stopping: "stopping",
  legacy: "legacy"
};
var STATE_TONE = {
  "not-started": { tone: "idle", light: "off" },
  starting: { tone: "active", light: "yellow" },
  healthy: { tone: "active", light: "green" },
  degraded: { tone: "warning", light: "yellow" },
  external: { tone: "active", light: "green" },
  occupied: { tone: "danger", light: "red" },
  failed: { tone: "danger", light: "red" },
  unavailable: { tone: "warning", light: "yellow" },
  reinstall: { tone: "danger", light: "red" },
  stopping: { tone: "warning", light: "yellow" },
  legacy: { tone: "warning", light: "yellow" }
};
function present(s3, health) {
  const display = displayState(s3, health);
  let textKey = STATE_KEY[display];
  let processSignalKey = `router.state.${textKey}.signal`;
  const own = s3.status?.state;
  if (display === "degraded" && own !== "degraded" && (health === "stale" || health === "unknown")) {
    textKey = health === "stale" ? "stale" : "pending";
    processSignalKey = own === "external_compatible" ? "router.state.external.signal" : "router.state.healthy.signal";
  }
  return { display, textKey, processSignalKey, ...STATE_TONE[display] };
}
function healthKey(s3, health) {
  return isRunning(s3.status?.state) ? `router.health.${health}` : "router.health.unavailable";
}
function validLoopback(text3) {
  if (typeof text3 !== "string") return null;
  const t4 = text3.trim();
  const m3 = /^127\.0\.0\.1:([1-9][0-9]{0,4})$/.exec(t4);
  if (!m3 || Number(m3[1]) > 65535) return null;
  return t4;
}
function localAddress(status, listen2) {
  if (typeof status?.listen_addr === "string") {
    let a3 = status.listen_addr.trim().replace(/^https?:\/\//i, "");
    const slash = a3.indexOf("/");
    if (slash >= 0) a3 = a3.slice(0, slash);
    const v3 = validLoopback(a3);
    if (v3) return v3;
  }
  return validLoopback(listen2?.listen_addr) ?? DEFAULT_LISTEN;
}
function buttons(s3, display) {
  const state = s3.status?.state;
  const anyRunning = s3.running !== null;
  return {
    start: !anyRunning && !s3.reinstall && ["not-started", "failed", "legacy"].includes(display),
    stop: !anyRunning && s3.status?.owner === "desktop" && ["desktop_owned", "degraded", "legacy_managed"].includes(state ?? ""),
    retryHealth: isRunning(state) && s3.running !== "start" && s3.running !== "stop" && s3.running !== "health"
  };
}
function parsePortField(text3) {
  const t4 = text3.trim();
  if (!/^[0-9]{1,5}$/.test(t4)) return null;
  const n2 = Number(t4);
  return n2 >= 1 && n2 <= 65535 ? n2 : null;
}
function listenFailureKey(code) {
  switch (code) {
    case "LISTEN_OVERRIDE_UNAVAILABLE":
      return "router.listenOverride.unavailable";
    case "LISTEN_OVERRIDE_RESTART_BLOCKED":
      return "router.listenOverride.restartBlocked";
    case "INVALID_PARAMS":
      return "router.listenOverride.invalidPort";
    default:
      return "router.listenOverride.failed";
  }
}

// src/views/router/guidance.ts
var LISTEN_REFUSAL = { access_denied: "local-port-reserved" };
var REASON = {
  arguments_invalid: "configuration",
  config_invalid: "configuration",
  probe_setup_failed: "configuration",
  backend_start_failed: "internal",
  router_failure: "internal",
  log_open_failed: "log-storage",
  tls_material_invalid: "credentials",
  upstream_probe_failed: "upstream",
  listen_failed: "local-port",
  shutdown_failed: "shutdown"
};
var STAGE = {
  log_directory: "log-storage",
  log_open: "log-storage",
  process_launch: "process-launch",
  process_inspect: "process-identity",
  readiness: "readiness",
  identity_validate: "component-identity",
  state_reconcile: "state-reconcile",
  state_persist: "state-storage",
  process_exit: "process-exit",
  sidecar_resolution: "sidecar-resolution",
  spawn: "spawn",
  handshake: "handshake",
  protocol_parse: "protocol-parse",
  watchdog_timeout: "watchdog-timeout",
  unexpected_exit: "unexpected-exit"
};
function firstToken(line, name) {
  const re = new RegExp(`(?:^|\\s)${name}=([^\\s]*)(?=\\s|$)`, "g");
  for (let m3 = re.exec(line); m3; m3 = re.exec(line)) {
    if (/^[a-z_]+$/.test(m3[1])) return m3[1];
  }
  return null;
}
function categorize(lines) {
  const tables = [
    ["listen_refusal", LISTEN_REFUSAL],
    ["reason", REASON],
    ["stage", STAGE]
  ];
  for (const [name, table] of tables) {
    for (let i3 = lines.length - 1; i3 >= 0; i3--) {
      const value = firstToken(lines[i3], name);
      if (value !== null && Object.hasOwn(table, value)) return table[value];
    }
  }
  if (lines.some((l3) => l3.includes("exited unexpectedly"))) return "unexpected-exit";
  return "internal";
}
function failureGuidance(status, redact2) {
  if (!status) return null;
  const hasManager = typeof status.manager_stage === "string" && typeof status.manager_code === "string";
  if (status.state !== "start_failed" && !hasManager) return null;
  const lastError = typeof status.last_error === "string" ? redact2(status.last_error) : `stage=${status.manager_stage ?? ""} code=${status.manager_code ?? ""}`;
  const recent = (status.recent_logs ?? []).slice(-20).map(redact2);
  const lines = [lastError, ...recent].flatMap((l3) => l3.split("\n"));
  return { category: categorize(lines), lastError, recent };
}

// src/views/shared.tsx
function useMounted() {
  const mounted = A2(true);
  h2(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
async function copyText(text3) {
  await navigator.clipboard.writeText(text3);
}
function DiagnosticsActions(props) {
  const mounted = useMounted();
  const [message, setMessage] = d2(null);
  const [busy, setBusy] = d2(null);
  const show = (key, error) => mounted.current && setMessage({ key, error });
  const onCopy = async () => {
    setBusy("copy");
    try {
      const { text: text3, key } = await props.copy();
      await copyText(text3);
      show(key, false);
    } catch {
      show(props.copyFailedKey, true);
    } finally {
      if (mounted.current) setBusy(null);
    }
  };
  const onExport = async () => {
    setBusy("export");
    setMessage(null);
    try {
      await client.exportSupportBundle();
    } catch (error) {
      show(errorCode(error) === "DIALOG_CANCELLED" ? "router.exportCancelled" : "router.exportFailed", true);
    } finally {
      if (mounted.current) setBusy(null);
    }
  };
  return /* @__PURE__ */ u3("div", { class: "diagnostics", children: [
    /* @__PURE__ */ u3("div", { class: "actions", children: [
      props.children,
      /* @__PURE__ */ u3("button", { type: "button", class: "button", disabled: busy !== null, onClick: onCopy, children: t3(props.copyLabel) }),
      /* @__PURE__ */ u3("button", { type: "button", class: "button", disabled: busy !== null, onClick: onExport, children: t3(props.exportLabel) })
    ] }),
    message && /* @__PURE__ */ u3("p", { class: message.error ? "notice notice-error" : "notice", role: "status", children: t3(message.key) })
  ] });
}

// src/views/router/occupant.ts
var TOP_KEYS = /* @__PURE__ */ new Set([
  "pid",
  "verification_mode",
  "process_name",
  "executable",
  "listen_addr",
  "recovery",
  "supervisor",
  "confirmation_token",
  "expires_at"
]);
var isObject = (v3) => typeof v3 === "object" && v3 !== null && !Array.isArray(v3);
var present2 = (o3, k3) => o3[k3] !== void 0 && o3[k3] !== null;
var nonBlank = (v3) => typeof v3 === "string" && v3.trim() !== "";
var encoder = new TextEncoder();
var utf8Length = (s3) => encoder.encode(s3).length;
function wellFormed(s3) {
  for (let i3 = 0; i3 < s3.length; i3++) {
    const c3 = s3.charCodeAt(i3);
    if (c3 >= 55296 && c3 <= 56319) {
      const d3 = s3.charCodeAt(i3 + 1);
      if (!(d3 >= 56320 && d3 <= 57343)) return false;
      i3++;
    } else if (c3 >= 56320 && c3 <= 57343) {
      return false;
    }
  }
  return true;
}
function daysInMonth(y3, m3) {
  return [31, y3 % 4 === 0 && (y3 % 100 !== 0 || y3 % 400 === 0) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m3 - 1];
}
function isRfc3339(text3) {
  const m3 = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-](\d{2}):(\d{2}))$/.exec(text3);
  if (!m3) return false;
  const [y3, mo, d3, h3, mi, s3] = [m3[1], m3[2], m3[3], m3[4], m3[5], m3[6]].map(Number);
  if (mo < 1 || mo > 12 || d3 < 1 || d3 > daysInMonth(y3, mo)) return false;
  if (h3 > 23 || mi > 59 || s3 > 59) return false;
  if (m3[9] !== void 0 && (Number(m3[9]) > 23 || Number(m3[10]) > 59)) return false;
  return true;
}
function validWindowsService(id) {
  return id.trim() !== "" && !/[\u0000-\u001f\u007f/\\,"]/.test(id);
}
function validSystemdUnit(id) {
  if (utf8Length(id) > 255 || !id.endsWith(".service")) return false;
  const stem = id.slice(0, -".service".length);
  if (stem === "" || stem.startsWith("@") || (stem.match(/@/g) ?? []).length > 1) return false;
  return /^(?:[A-Za-z0-9:_.@-]|\\x[0-9A-Fa-f]{2})+$/.test(id);
}
var SUPERVISOR_SCOPES = {
  windows_service: "system",
  systemd_user: "user",
  systemd_system: "system"
};
function validSupervisor(v3) {
  if (!isObject(v3)) return false;
  if (Object.keys(v3).some((k3) => !["kind", "scope", "identifiers"].includes(k3))) return false;
  const { kind, scope, identifiers } = v3;
  if (typeof kind !== "string" || !Object.hasOwn(SUPERVISOR_SCOPES, kind)) return false;
  if (scope !== SUPERVISOR_SCOPES[kind]) return false;
  if (!Array.isArray(identifiers) || identifiers.length < 1 || identifiers.length > 16) return false;
  let previous2 = null;
  for (const id of identifiers) {
    if (typeof id !== "string" || id === "" || !wellFormed(id)) return false;
    const bytes = encoder.encode(id);
    if (bytes.length > 256) return false;
    if (previous2 && compareBytes(previous2, bytes) >= 0) return false;
    previous2 = bytes;
    if (kind === "windows_service" ? !validWindowsService(id) : !validSystemdUnit(id)) return false;
  }
  return utf8Length(JSON.stringify(v3)) <= 4096;
}
function compareBytes(a3, b2) {
  const n2 = Math.min(a3.length, b2.length);
  for (let i3 = 0; i3 < n2; i3++) if (a3[i3] !== b2[i3]) return a3[i3] - b2[i3];
  return a3.length - b2.length;
}
function validateInspection(raw, listen2) {
  if (!isObject(raw)) return null;
  if (Object.keys(raw).some((k3) => !TOP_KEYS.has(k3))) return null;
  const { pid, verification_mode: mode, recovery } = raw;
  if (typeof pid !== "number" || !Number.isInteger(pid) || pid < 1 || pid > 4294967295) return null;
  if (raw.listen_addr !== listen2) return null;
  if (mode !== "verified_identity" && mode !== "windows_pid_only") return null;
  if (!isObject(recovery) || Object.keys(recovery).some((k3) => k3 !== "action" && k3 !== "reason")) return null;
  const hasName = present2(raw, "process_name");
  const hasExe = present2(raw, "executable");
  if (hasName && typeof raw.process_name !== "string" || hasExe && typeof raw.executable !== "string")
    return null;
  const base = {
    pid,
    pidOnly: mode === "windows_pid_only",
    ...hasName ? { processName: raw.process_name } : {},
    ...hasExe ? { executable: raw.executable } : {}
  };
  const differentUser = recovery.action === "manual_stop_required" && recovery.reason === "different_user";
  if (mode === "verified_identity") {
    const both = nonBlank(raw.process_name) && nonBlank(raw.executable);
    const neither = !hasName && !hasExe;
    if (!both && !(neither && differentUser)) return null;
  }
  const hasToken = present2(raw, "confirmation_token") || present2(raw, "expires_at");
  const hasSupervisor = present2(raw, "supervisor");
  switch (recovery.action) {
    case "force_terminate": {
      if (present2(recovery, "reason") || hasSupervisor) return null;
      const token = raw.confirmation_token;
      const expires = raw.expires_at;
      if (!nonBlank(token) || typeof expires !== "string" || !isRfc3339(expires)) return null;
      return { kind: "force", ...base, token };
    }
    case "manual_stop_required": {
      const reason = recovery.reason;
      if (reason !== "service_managed" && reason !== "insufficient_privilege" && reason !== "different_user")
        return null;
      if (hasToken) return null;
      if (hasSupervisor) {
        if (reason !== "service_managed" || !validSupervisor(raw.supervisor)) return null;
        return { kind: "manual", ...base, reason, supervisor: raw.supervisor };
      }
      return { kind: "manual", ...base, reason };
    }
    case "unavailable": {
      const reason = recovery.reason;
      if (reason !== "protected_process" && reason !== "identity_unavailable") return null;
      if (hasToken || hasSupervisor) return null;
      return { kind: "unavailable", ...base, reason };
    }
    default:
      return null;
  }
}
function shellQuote(s3) {
  if (/^[A-Za-z0-9@%+=:,./_-]+$/.test(s3)) return s3;
  return `'${s3.replace(/'/g, `'\\''`)}'`;
}
function stopCommand(kind, id) {
  switch (kind) {
    case "windows_service":
      return `sc.exe stop '${id.replace(/'/g, "''")}'`;
    case "systemd_user":
      return `systemctl --user stop -- ${shellQuote(id)}`;
    default:
      return `sudo systemctl stop -- ${shellQuote(id)}`;
  }
}
var SUPERVISOR_KEY = {
  windows_service: "router.occupant.supervisor.windows",
  systemd_user: "router.occupant.supervisor.systemdUser",
  systemd_system: "router.occupant.supervisor.systemdSystem"
};
var REASON_KEY = {
  service_managed: "router.occupant.reason.serviceManaged",
  insufficient_privilege: "router.occupant.reason.insufficientPrivilege",
  different_user: "router.occupant.reason.differentUser",
  protected_process: "router.occupant.reason.protectedProcess",
  identity_unavailable: "router.occupant.reason.identityUnavailable"
};
function terminationErrorKey(code) {
  const suffix = {
    OCCUPANT_NOT_OWNED: "not-owned",
    OCCUPANT_IDENTITY_UNAVAILABLE: "unverifiable",
    OCCUPANT_PROTECTED: "protected",
    OCCUPANT_CHANGED: "changed",
    OCCUPANT_NOT_FOUND: "changed",
    CONFIRMATION_EXPIRED: "changed",
    OCCUPANT_PERMISSION_DENIED: "permissionDenied",
    OCCUPANT_TERMINATION_FAILED: "terminationFailed",
    PORT_RELEASE_TIMEOUT: "releaseTimeout"
  };
  return `router.occupant.error.${code !== void 0 && Object.hasOwn(suffix, code) && suffix[code] || "temporary"}`;
}

// src/views/router/OccupantPanel.tsx
function OccupantPanel({ state, address, onTerminated, onInspected }) {
  const mounted = useMounted();
  const [phase, setPhase] = d2({ kind: "idle" });
  const [confirming, setConfirming] = d2(false);
  const [terminating, setTerminating] = d2(false);
  const [copied, setCopied] = d2(null);
  const generation = A2(0);
  const stateRef = A2(state);
  stateRef.current = state;
  const addressRef = A2(address);
  addressRef.current = address;
  const running = A2(false);
  const again = A2(false);
  const inspect = () => {
    if (running.current) {
      again.current = true;
      return;
    }
    running.current = true;
    const n2 = ++generation.current;
    setPhase({ kind: "inspecting" });
    const settled = () => {
      running.current = false;
      if (!again.current || !mounted.current) return false;
      again.current = false;
      inspect();
      return true;
    };
    client.routerInspectOccupant().then(
      (raw) => {
        if (settled() || !mounted.current || n2 !== generation.current) return;
        if (stateRef.current.status?.state !== "unknown_occupant") {
          setPhase({ kind: "idle" });
          return;
        }
        const inspection = validateInspection(raw, addressRef.current);
        if (!inspection) {
          setPhase({ kind: "error", key: "router.occupant.error.unverifiable", retry: true });
          return;
        }
        onInspected(inspection.pid);
        setPhase({ kind: "shown", inspection });
      },
      (error) => {
        if (settled() || !mounted.current || n2 !== generation.current) return;
        setPhase({ kind: "error", key: terminationErrorKey(errorCode(error)), retry: true });
      }
    );
  };
  h2(() => {
    if (state.inspectRequest > 0) inspect();
  }, [state.inspectRequest]);
  const terminate = async (inspection) => {
    setTerminating(true);
    try {
      await client.routerForceTerminateOccupant(inspection.token);
      if (!mounted.current) return;
      generation.current++;
      setConfirming(false);
      setPhase({ kind: "idle" });
      onTerminated(inspection.pid);
    } catch (error) {
      if (!mounted.current) return;
      setConfirming(false);
      setPhase({ kind: "error", key: terminationErrorKey(errorCode(error)), retry: true });
    } finally {
      if (mounted.current) setTerminating(false);
    }
  };
  const copy = async (command) => {
    try {
      await copyText(command);
      if (mounted.current) setCopied({ id: command, ok: true });
    } catch {
      if (mounted.current) setCopied({ id: command, ok: false });
    }
  };
  const observation = state.observation;
  return /* @__PURE__ */ u3("section", { class: "card occupant", children: [
    /* @__PURE__ */ u3("p", { class: "overline", children: t3("router.occupant.overline") }),
    /* @__PURE__ */ u3("h3", { children: t3("router.occupant.heading") }),
    phase.kind === "inspecting" && /* @__PURE__ */ u3("p", { role: "status", children: t3("router.occupant.inspecting") }),
    phase.kind === "error" && /* @__PURE__ */ u3("div", { children: [
      /* @__PURE__ */ u3("p", { class: "notice notice-error", role: "alert", children: t3(phase.key) }),
      phase.retry && /* @__PURE__ */ u3("button", { type: "button", class: "button", onClick: inspect, children: t3("router.occupant.retry") })
    ] }),
    phase.kind === "shown" && /* @__PURE__ */ u3("div", { children: [
      /* @__PURE__ */ u3(OccupantFacts, { inspection: phase.inspection, name: !phase.inspection.pidOnly, executable: false }),
      phase.inspection.kind === "force" ? /* @__PURE__ */ u3("button", { type: "button", class: "button button-danger", onClick: () => setConfirming(true), children: t3("router.occupant.forceAction") }) : /* @__PURE__ */ u3("p", { children: t3(REASON_KEY[phase.inspection.reason]) }),
      phase.inspection.kind === "manual" && phase.inspection.supervisor && /* @__PURE__ */ u3("div", { class: "stop-commands", children: [
        /* @__PURE__ */ u3("p", { class: "label", children: t3(SUPERVISOR_KEY[phase.inspection.supervisor.kind] ?? "router.occupant.supervisor.generic") }),
        /* @__PURE__ */ u3("ul", { children: phase.inspection.supervisor.identifiers.map((id) => {
          const command = stopCommand(phase.inspection.kind === "manual" ? phase.inspection.supervisor.kind : "", id);
          return /* @__PURE__ */ u3("li", { children: [
            /* @__PURE__ */ u3("code", { class: "mono", children: command }),
            " ",
            /* @__PURE__ */ u3("button", { type: "button", class: "button button-small", onClick: () => copy(command), children: t3("router.occupant.copyCommand") }),
            copied?.id === command && /* @__PURE__ */ u3("span", { role: "status", children: t3(copied.ok ? "router.occupant.commandCopied" : "router.occupant.commandCopyFailed") })
          ] }, id);
        }) })
      ] }),
      confirming && phase.inspection.kind === "force" && /* @__PURE__ */ u3(
        ConfirmDialog,
        {
          overline: t3("router.occupant.dialogOverline"),
          title: t3("router.occupant.dialogTitle"),
          description: /* @__PURE__ */ u3("div", { children: [
            /* @__PURE__ */ u3(OccupantFacts, { inspection: phase.inspection, name: true, executable: true }),
            /* @__PURE__ */ u3("p", { children: t3(phase.inspection.pidOnly ? "router.occupant.pidOnlyWarning" : "router.occupant.warning") }),
            terminating && /* @__PURE__ */ u3("p", { role: "status", children: t3("router.occupant.terminating") })
          ] }),
          cancelLabel: t3("router.occupant.cancel"),
          confirmLabel: t3("router.occupant.confirm"),
          danger: true,
          busy: terminating,
          onCancel: () => !terminating && setConfirming(false),
          onConfirm: () => phase.inspection.kind === "force" && terminate(phase.inspection)
        }
      )
    ] }),
    observation && ["observing", "released", "reoccupied"].includes(observation) && /* @__PURE__ */ u3("p", { class: "notice", role: "status", children: t3(`router.occupant.observation.${observation}`) }),
    state.verdict && /* @__PURE__ */ u3("p", { class: "notice notice-error", children: [
      t3(`router.occupant.observation.${state.verdict}`),
      " ",
      t3("router.occupant.observation.supervisorGuidance")
    ] })
  ] });
}
function OccupantFacts(props) {
  const { processName, pid, executable } = props.inspection;
  return /* @__PURE__ */ u3("dl", { class: "facts", children: [
    props.name && processName !== void 0 && /* @__PURE__ */ u3("div", { children: [
      /* @__PURE__ */ u3("dt", { children: t3("router.occupant.process") }),
      /* @__PURE__ */ u3("dd", { children: processName })
    ] }),
    /* @__PURE__ */ u3("div", { children: [
      /* @__PURE__ */ u3("dt", { children: t3("router.occupant.pid") }),
      /* @__PURE__ */ u3("dd", { class: "mono", children: pid })
    ] }),
    props.executable && executable !== void 0 && /* @__PURE__ */ u3("div", { children: [
      /* @__PURE__ */ u3("dt", { children: t3("router.occupant.executable") }),
      /* @__PURE__ */ u3("dd", { class: "mono", children: executable })
    ] })
  ] });
}

// src/views/router/ListenOverride.tsx
function ListenOverride(props) {
  const mounted = useMounted();
  const fieldId = g2();
  const [port, setPort] = d2("");
  const [busy, setBusy] = d2(false);
  const [restarting, setRestarting] = d2(false);
  const [errorKey2, setErrorKey] = d2(null);
  const offerReset = props.config?.overridden === true || props.readError === "LISTEN_OVERRIDE_INVALID";
  if (!props.offerPort && !offerReset && !restarting) return null;
  const disabled = busy || restarting || props.lifecycleBusy;
  const run = async (call2) => {
    setBusy(true);
    setErrorKey(null);
    props.onBusy(true);
    try {
      await call2();
      if (mounted.current) setRestarting(true);
    } catch (error) {
      if (mounted.current) setErrorKey(listenFailureKey(errorCode(error)));
    } finally {
      props.onBusy(false);
      if (mounted.current) setBusy(false);
    }
  };
  const apply2 = (event) => {
    event.preventDefault();
    const value = parsePortField(port);
    if (value === null) {
      setErrorKey("router.listenOverride.invalidPort");
      return;
    }
    run(() => client.routerSetListenOverride(value));
  };
  return /* @__PURE__ */ u3("section", { class: "card listen-override", children: [
    /* @__PURE__ */ u3("p", { class: "overline", children: t3("router.listenOverride.overline") }),
    /* @__PURE__ */ u3("h3", { children: t3("router.listenOverride.heading") }),
    /* @__PURE__ */ u3("p", { class: "muted", children: t3("router.listenOverride.detail") }),
    props.offerPort && /* @__PURE__ */ u3("form", { class: "port-form", onSubmit: apply2, noValidate: true, children: [
      /* @__PURE__ */ u3("label", { for: fieldId, children: t3("router.listenOverride.portLabel") }),
      /* @__PURE__ */ u3("div", { class: "port-field", children: [
        /* @__PURE__ */ u3("span", { class: "mono", "aria-hidden": "true", children: t3("router.listenOverride.hostPrefix") }),
        /* @__PURE__ */ u3(
          "input",
          {
            id: fieldId,
            class: "input mono",
            inputMode: "numeric",
            autoComplete: "off",
            value: port,
            disabled,
            onInput: (e3) => setPort(e3.target.value)
          }
        ),
        /* @__PURE__ */ u3("button", { type: "submit", class: "button button-primary", disabled, children: t3("router.listenOverride.apply") })
      ] })
    ] }),
    offerReset && /* @__PURE__ */ u3("div", { class: "reset", children: [
      /* @__PURE__ */ u3("p", { children: props.readError === "LISTEN_OVERRIDE_INVALID" ? t3("router.listenOverride.invalidConfig") : t3("router.listenOverride.resetHint", { listen: props.config?.listen_addr ?? props.address }) }),
      /* @__PURE__ */ u3("button", { type: "button", class: "button", disabled, onClick: () => run(() => client.routerClearListenOverride()), children: t3("router.listenOverride.reset") })
    ] }),
    restarting && /* @__PURE__ */ u3("p", { class: "notice", role: "status", children: t3("router.listenOverride.restarting") }),
    errorKey2 && /* @__PURE__ */ u3("p", { class: "notice notice-error", role: "alert", children: t3(errorKey2) })
  ] });
}

// src/views/router/index.tsx
function useNow(staleAt) {
  const [, tick] = d2(0);
  h2(() => {
    if (staleAt === null) return;
    const wait = staleAt - Date.now();
    if (wait <= 0) return;
    const timer = setTimeout(() => tick((n2) => n2 + 1), wait);
    return () => clearTimeout(timer);
  }, [staleAt]);
  return Date.now();
}
function timeOfDay(text3) {
  const at = parseTime(text3);
  if (at === null) return null;
  return new Intl.DateTimeFormat(void 0, { hour: "2-digit", minute: "2-digit" }).format(at);
}
function RouterView() {
  useLanguage();
  const frame = useFrame();
  const [state, dispatch] = y2(routerReducer, initialRouterState);
  const stateRef = A2(state);
  stateRef.current = state;
  const [listen2, setListen] = d2({ config: null, error: null });
  const startButton = A2(null);
  const [focusStart, setFocusStart] = d2(false);
  const mounted = useMounted();
  const onSnapshot = (snapshot) => dispatch({ type: "snapshot", snapshot, now: Date.now(), redact });
  const readSnapshot = () => client.pollSnapshot().then((s3) => mounted.current && onSnapshot(s3), () => {
  });
  h2(() => {
    client.routerListenConfig().then(
      (config) => mounted.current && setListen({ config, error: null }),
      (error2) => mounted.current && setListen({ config: null, error: errorCode(error2) ?? "UNKNOWN" })
    );
    return () => {
      client.routerCancelReleaseObservation().catch(() => {
      });
    };
  }, []);
  useSubscription(client.onPollSnapshot, onSnapshot, () => {
    client.pollSnapshot().then((s3) => onSnapshot(s3), () => {
    });
  });
  const retrying = state.running === "health";
  const staleAt = retrying ? null : healthStaleAt(state.health);
  const now = useNow(staleAt);
  const health = healthValue(state.health, retrying, now);
  const view = present(state, health);
  const enabled = buttons(state, view.display);
  const address = localAddress(state.status, listen2.config);
  const guidance = ["failed", "unavailable"].includes(view.display) ? failureGuidance(state.status, redact) : null;
  const lastChecked = timeOfDay(state.health?.checked_at);
  h2(() => {
    if (focusStart && enabled.start) {
      startButton.current?.focus();
      setFocusStart(false);
    }
  }, [focusStart, enabled.start]);
  const acting = A2(false);
  const run = async (action) => {
    if (acting.current || stateRef.current.running !== null) return;
    acting.current = true;
    dispatch({ type: "begin", action });
    try {
      if (action === "start") {
        client.routerCancelReleaseObservation().catch(() => {
        });
        dispatch({ type: "forgetObservation" });
        try {
          const status = await client.routerStart();
          dispatch({ type: "started", status });
          await readSnapshot();
        } catch (error2) {
          await readSnapshot();
          dispatch({ type: "startFailed", code: errorCode(error2) });
        }
      } else if (action === "stop") {
        try {
          dispatch({ type: "stopped", status: await client.routerStop() });
          await readSnapshot();
        } catch {
          dispatch({ type: "stopFailed" });
        }
      } else {
        try {
          dispatch({ type: "healthRead", health: await client.routerHealth() });
          await readSnapshot();
        } catch {
          dispatch({ type: "healthFailed" });
        }
      }
    } finally {
      acting.current = false;
      dispatch({ type: "end" });
    }
  };
  const error = state.error;
  const startGuidance = error?.kind === "start" && guidance !== null;
  const errorText = error === null || startGuidance ? null : error.kind === "load" ? t3("router.error.load", { code: error.code ?? "UNKNOWN" }) : error.kind === "sidecar" ? t3("router.error.sidecarReinstall") : t3(`router.error.${error.kind}`);
  const lastKnown = state.loadFailed;
  return /* @__PURE__ */ u3("div", { class: "view-body view-router", children: [
    /* @__PURE__ */ u3("section", { class: `card router-state tone-${view.tone}`, "aria-live": "polite", children: [
      /* @__PURE__ */ u3("p", { class: "overline", children: t3("router.panelOverline") }),
      /* @__PURE__ */ u3("div", { class: "router-headline", children: [
        /* @__PURE__ */ u3("span", { class: `light light-${view.light}`, "aria-hidden": "true" }),
        /* @__PURE__ */ u3("h2", { children: t3(`router.state.${view.textKey}.title`) })
      ] }),
      /* @__PURE__ */ u3("p", { class: "signal", children: t3(`router.state.${view.textKey}.signal`) }),
      /* @__PURE__ */ u3("p", { children: t3(`router.state.${view.textKey}.detail`) }),
      /* @__PURE__ */ u3("dl", { class: "facts", children: [
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: t3(lastKnown ? "router.processStatusLastKnown" : "router.processStatus") }),
          /* @__PURE__ */ u3("dd", { children: t3(view.processSignalKey) })
        ] }),
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: t3(lastKnown ? "router.upstreamHealthLastKnown" : "router.upstreamHealth") }),
          /* @__PURE__ */ u3("dd", { "data-health": health, children: t3(healthKey(state, health)) })
        ] }),
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: t3("router.localAddress") }),
          /* @__PURE__ */ u3("dd", { class: "mono", children: address })
        ] }),
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: t3("router.lastChecked.label") }),
          /* @__PURE__ */ u3("dd", { children: lastChecked ?? t3("router.lastChecked.never") })
        ] })
      ] }),
      /* @__PURE__ */ u3("p", { class: "muted", children: t3("router.instrumentNote") }),
      /* @__PURE__ */ u3("div", { class: "actions", role: "group", "aria-label": t3("router.actionsAria"), children: [
        /* @__PURE__ */ u3(
          "button",
          {
            ref: startButton,
            type: "button",
            class: "button button-primary",
            disabled: !enabled.start,
            onClick: () => run("start"),
            children: t3("router.start")
          }
        ),
        /* @__PURE__ */ u3("button", { type: "button", class: "button", disabled: !enabled.stop, onClick: () => run("stop"), children: t3("router.stop") }),
        /* @__PURE__ */ u3("button", { type: "button", class: "button", disabled: !enabled.retryHealth, onClick: () => run("health"), children: t3("router.retryHealth") })
      ] }),
      errorText && /* @__PURE__ */ u3("p", { class: "notice notice-error", role: "alert", children: errorText })
    ] }),
    guidance && /* @__PURE__ */ u3("section", { class: "card guidance", children: [
      /* @__PURE__ */ u3("p", { class: "overline", children: t3("router.failureGuide.overline") }),
      /* @__PURE__ */ u3("h3", { children: t3(`router.failureGuide.${guidance.category}.title`, { listen: address }) }),
      /* @__PURE__ */ u3("p", { children: t3(`router.failureGuide.${guidance.category}.detail`, { listen: address }) }),
      /* @__PURE__ */ u3("p", { children: [
        /* @__PURE__ */ u3("strong", { children: t3("router.failureGuide.nextStep") }),
        " ",
        t3(`router.failureGuide.${guidance.category}.action`, { listen: address })
      ] }),
      /* @__PURE__ */ u3("details", { children: [
        /* @__PURE__ */ u3("summary", { children: t3("router.failureTechnicalDetails") }),
        /* @__PURE__ */ u3("p", { class: "muted", children: t3("router.failureTechnicalHint") }),
        /* @__PURE__ */ u3("p", { class: "label", children: t3("router.failureLastError") }),
        /* @__PURE__ */ u3("pre", { class: "mono", children: guidance.lastError }),
        /* @__PURE__ */ u3("p", { class: "label", children: t3("router.failureRecentLogs") }),
        /* @__PURE__ */ u3("ol", { class: "log-lines mono", children: guidance.recent.map((line, i3) => /* @__PURE__ */ u3("li", { children: [
          /* @__PURE__ */ u3("span", { class: "line-no", children: String(i3 + 1).padStart(3, "0") }),
          " ",
          line
        ] }, i3)) })
      ] }),
      /* @__PURE__ */ u3("button", { type: "button", class: "button", onClick: () => frame.navigate("logs"), children: t3("router.viewFullRuntimeLogs") })
    ] }),
    /* @__PURE__ */ u3(
      ListenOverride,
      {
        offerPort: view.display === "failed" && guidance?.category === "local-port-reserved",
        config: listen2.config,
        readError: listen2.error,
        address,
        lifecycleBusy: state.running !== null && state.running !== "listen",
        onBusy: (busy) => dispatch(busy ? { type: "begin", action: "listen" } : { type: "end" })
      }
    ),
    (view.display === "occupied" || state.observation !== null) && /* @__PURE__ */ u3(
      OccupantPanel,
      {
        state,
        address,
        onTerminated: (pid) => {
          dispatch({ type: "terminated", pid });
          setFocusStart(true);
          readSnapshot();
        },
        onInspected: (pid) => dispatch({ type: "inspected", pid })
      }
    ),
    isRunning(state.status?.state) && /* @__PURE__ */ u3("section", { class: "card notice-card", children: [
      /* @__PURE__ */ u3("p", { children: t3("router.agentNotice") }),
      /* @__PURE__ */ u3("button", { type: "button", class: "button", onClick: () => frame.navigate("agents"), children: t3("router.goToAgents") })
    ] }),
    /* @__PURE__ */ u3("section", { class: "card", children: [
      /* @__PURE__ */ u3("p", { class: "overline", children: t3("router.failureDiagnostics") }),
      /* @__PURE__ */ u3("p", { class: "muted", children: t3("router.exportHint") }),
      /* @__PURE__ */ u3(
        DiagnosticsActions,
        {
          copyLabel: "router.copySnapshot",
          copy: async () => ({ text: (await client.diagnosticsSnapshot()).summary ?? "", key: "router.snapshotCopied" }),
          copyFailedKey: "router.snapshotCopyFailed",
          exportLabel: "router.exportBundle"
        }
      )
    ] })
  ] });
}

// src/views/placeholder.tsx
function Placeholder() {
  useLanguage();
  return /* @__PURE__ */ u3("section", { class: "card placeholder", children: [
    /* @__PURE__ */ u3("p", { class: "overline", children: t3("placeholder.overline") }),
    /* @__PURE__ */ u3("h2", { children: t3("placeholder.heading") }),
    /* @__PURE__ */ u3("p", { children: t3("placeholder.description") }),
    /* @__PURE__ */ u3("p", { class: "muted", children: t3("placeholder.waiting") })
  ] });
}

// src/views/agents/index.tsx
function AgentsView() {
  return /* @__PURE__ */ u3(Placeholder, {});
}

// src/views/apiKeys/apiKeys.logic.ts
var MAX_KEY_BYTES = 16384;
function acceptKey(field) {
  const key = field.trim();
  if (key === "" || new TextEncoder().encode(key).length > MAX_KEY_BYTES) return null;
  return key;
}
function credentialErrorKey(code) {
  switch (code) {
    case "CREDENTIAL_INVALID":
      return "apikey.error.invalid";
    case "CREDENTIAL_IO_ERROR":
      return "apikey.error.io";
    case "CREDENTIAL_LOCK_TIMEOUT":
      return "apikey.error.lock";
    default:
      return "apikey.error.load";
  }
}
function fingerprintText(fingerprint) {
  return `…${fingerprint}`;
}
function mediumDateTime(text3, locale, timeZone) {
  const t4 = Date.parse(text3);
  if (Number.isNaN(t4)) return text3;
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short", timeZone }).format(t4);
}

// src/views/apiKeys/index.tsx
function ApiKeysView() {
  const language = useLanguage();
  const mounted = useMounted();
  const fieldId = g2();
  const field = A2(null);
  const [summary, setSummary] = d2(null);
  const [loading, setLoading] = d2(true);
  const [paths, setPaths] = d2(null);
  const [errorKey2, setErrorKey] = d2(null);
  const [visible, setVisible] = d2(false);
  const [busy, setBusy] = d2(null);
  const [confirmDelete, setConfirmDelete] = d2(false);
  const acting = A2(false);
  h2(() => {
    let credentialError = null;
    let pathError = null;
    Promise.all([
      client.getCredential().then(
        (s3) => mounted.current && setSummary(s3),
        (error) => {
          credentialError = credentialErrorKey(errorCode(error));
          if (mounted.current) setSummary({ present: false, fingerprint: "", saved_at: null });
        }
      ),
      client.desktopPaths().then(
        (p3) => mounted.current && setPaths(p3),
        () => {
          pathError = "apikey.error.load";
        }
      )
    ]).then(() => {
      if (!mounted.current) return;
      setLoading(false);
      setErrorKey(credentialError ?? pathError);
    });
  }, []);
  const takeField = () => {
    const input = field.current;
    const text3 = input?.value ?? "";
    if (input) input.value = "";
    setVisible(false);
    return text3;
  };
  const save = async (event) => {
    event.preventDefault();
    if (acting.current) return;
    const key = acceptKey(takeField());
    if (key === null) {
      setErrorKey("apikey.error.length");
      return;
    }
    acting.current = true;
    setBusy("save");
    setErrorKey(null);
    try {
      const s3 = await client.saveCredential(key);
      if (mounted.current) setSummary(s3);
    } catch (error) {
      if (mounted.current) setErrorKey(credentialErrorKey(errorCode(error)));
    } finally {
      acting.current = false;
      if (mounted.current) setBusy(null);
    }
  };
  const remove = async () => {
    if (acting.current) return;
    acting.current = true;
    setBusy("delete");
    setErrorKey(null);
    try {
      const s3 = await client.deleteCredential();
      if (mounted.current) setSummary(s3);
    } catch (error) {
      if (mounted.current) setErrorKey(credentialErrorKey(errorCode(error)));
    } finally {
      acting.current = false;
      if (mounted.current) {
        setBusy(null);
        setConfirmDelete(false);
      }
    }
  };
  const present3 = summary?.present === true;
  const status = loading ? "loading" : present3 ? "saved" : "absent";
  return /* @__PURE__ */ u3("div", { class: "view-body view-api-keys", children: [
    /* @__PURE__ */ u3("section", { class: "card", children: [
      /* @__PURE__ */ u3("p", { class: "overline", children: t3("apikey.overline") }),
      /* @__PURE__ */ u3("h2", { children: t3("apikey.heading") }),
      /* @__PURE__ */ u3("p", { class: `status status-${status}`, role: "status", children: t3(`apikey.status.${status}`) }),
      present3 && summary && /* @__PURE__ */ u3("dl", { class: "facts", children: [
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: t3("apikey.fingerprint") }),
          /* @__PURE__ */ u3("dd", { class: "mono", children: fingerprintText(summary.fingerprint) })
        ] }),
        summary.saved_at && /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: t3("apikey.savedAt") }),
          /* @__PURE__ */ u3("dd", { children: mediumDateTime(summary.saved_at, language) })
        ] })
      ] }),
      /* @__PURE__ */ u3("p", { class: "muted", children: t3("apikey.status.note") }),
      /* @__PURE__ */ u3("form", { class: "key-form", onSubmit: save, noValidate: true, children: [
        /* @__PURE__ */ u3("label", { for: fieldId, children: t3("apikey.label") }),
        /* @__PURE__ */ u3("div", { class: "key-field", children: [
          /* @__PURE__ */ u3(
            "input",
            {
              ref: field,
              id: fieldId,
              class: "input mono",
              type: visible ? "text" : "password",
              autoComplete: "off",
              spellcheck: false,
              placeholder: t3("apikey.input.placeholder"),
              disabled: busy !== null
            }
          ),
          /* @__PURE__ */ u3("button", { type: "button", class: "button", onClick: () => setVisible((v3) => !v3), "aria-pressed": visible, children: t3(visible ? "apikey.hide" : "apikey.show") })
        ] }),
        /* @__PURE__ */ u3("div", { class: "actions", children: [
          /* @__PURE__ */ u3("button", { type: "submit", class: "button button-primary", disabled: busy !== null || loading, children: t3(busy === "save" ? "apikey.saving" : present3 ? "apikey.replace" : "apikey.save") }),
          present3 && /* @__PURE__ */ u3(
            "button",
            {
              type: "button",
              class: "button button-danger",
              disabled: busy !== null,
              onClick: () => setConfirmDelete(true),
              children: t3(busy === "delete" ? "apikey.deleting" : "apikey.delete")
            }
          )
        ] })
      ] }),
      errorKey2 && /* @__PURE__ */ u3("p", { class: "notice notice-error", role: "alert", children: t3(errorKey2) })
    ] }),
    /* @__PURE__ */ u3("section", { class: "card", children: [
      /* @__PURE__ */ u3("h3", { children: t3("apikey.explainer.usage.heading") }),
      /* @__PURE__ */ u3("ul", { children: [
        /* @__PURE__ */ u3("li", { children: t3("apikey.explainer.usage.agentFiles") }),
        /* @__PURE__ */ u3("li", { children: t3("apikey.explainer.usage.catalog") })
      ] }),
      /* @__PURE__ */ u3("p", { class: "label", children: t3("apikey.storage.label") }),
      (loading || paths?.credentials_path) && /* @__PURE__ */ u3("p", { class: "mono path", children: paths?.credentials_path ?? t3("apikey.path.loading") }),
      /* @__PURE__ */ u3("p", { class: "muted", children: t3("apikey.explainer.storage.note") })
    ] }),
    confirmDelete && /* @__PURE__ */ u3(
      ConfirmDialog,
      {
        title: t3("apikey.deleteConfirm.title"),
        description: t3("apikey.deleteConfirm.description"),
        cancelLabel: t3("apikey.deleteConfirm.cancel"),
        confirmLabel: t3("apikey.deleteConfirm.confirm"),
        danger: true,
        busy: busy === "delete",
        onCancel: () => busy === null && setConfirmDelete(false),
        onConfirm: remove
      }
    )
  ] });
}

// src/views/usage/usage.logic.ts
var ROLLING_PERIODS = ["1h", "12h", "24h", "7d", "30d"];
var CALENDAR_PERIODS = ["today", "this_week", "this_month"];
var DEFAULT_PERIOD = "7d";
var PAGE_SIZE = 10;
var USAGE_TIME_ZONE = "Asia/Shanghai";
function usageErrorKey(code) {
  switch (code) {
    case "USAGE_UNAVAILABLE":
      return "apikey.usage.error.unavailable";
    case "USAGE_AUTH_FAILED":
    case "MODEL_AUTH_FAILED":
      return "apikey.usage.error.auth";
    case "USAGE_RESPONSE_INVALID":
      return "apikey.usage.error.invalid";
    case "USAGE_REQUEST_FAILED":
      return "apikey.usage.error.request";
    case "ROUTER_NOT_FOUND":
    case "ROUTER_NOT_READY":
    case "ROUTER_STATE_STALE":
    case "MODEL_DISCOVERY_FAILED":
    case "MODEL_CATALOG_STALE":
      return "apikey.usage.error.router";
    case "CREDENTIAL_INVALID":
    case "CREDENTIAL_IO_ERROR":
    case "CREDENTIAL_LOCK_TIMEOUT":
      return credentialErrorKey(code);
    default:
      return "apikey.usage.error.load";
  }
}
function formatCount(n2, locale) {
  return new Intl.NumberFormat(locale).format(n2);
}
function formatTokens(n2, locale) {
  const grouped = formatCount(n2, locale);
  if (n2 < 1e6) return grouped;
  const millions = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(
    n2 / 1e6
  );
  return `${grouped} (${millions}M)`;
}
function formatUsd(n2, locale, minDigits = 2, maxDigits = 4) {
  return new Intl.NumberFormat(locale, {
    style: "currency",
    currency: "USD",
    minimumFractionDigits: minDigits,
    maximumFractionDigits: maxDigits
  }).format(n2);
}
var tokensOf = (r3) => r3.prompt_tokens + r3.completion_tokens;
function isEmptyUsage(u4) {
  const s3 = u4.summary;
  return s3.requests === 0 && tokensOf(s3) === 0 && s3.cost === 0 && u4.by_model.length === 0;
}
function keptQuotas(previous2, reply) {
  return reply.quotas && reply.quotas.length > 0 ? reply.quotas : previous2;
}
function quotaCard(q3, locale) {
  const money = (n2) => formatUsd(n2, locale, 2, 2);
  const limit = typeof q3.limit === "number" ? q3.limit : null;
  const percent = limit !== null && limit > 0 ? Math.min(100, Math.max(0, q3.used / limit * 100)) : null;
  const tone = percent === null ? "healthy" : percent > 70 ? "danger" : percent > 30 ? "warning" : "healthy";
  return {
    provider: q3.provider ?? null,
    period: q3.period ?? null,
    used: money(q3.used),
    limit: limit === null ? null : money(limit),
    remaining: limit === null ? null : money(Math.max(0, limit - q3.used)),
    percent,
    tone,
    resetsAt: q3.resets_at ? q3.resets_at : null
  };
}
var DEFAULT_SORT = { metric: "requests", descending: true };
function chooseSort(s3, metric) {
  return metric === s3.metric ? { metric, descending: !s3.descending } : { metric, descending: true };
}
var metricOf = (m3, metric) => metric === "tokens" ? tokensOf(m3) : metric === "cost" ? m3.cost : m3.requests;
function sortModels(rows, s3) {
  const sign = s3.descending ? -1 : 1;
  return rows.map((r3, i3) => [r3, i3]).sort(([a3, i3], [b2, j3]) => sign * (metricOf(a3, s3.metric) - metricOf(b2, s3.metric)) || i3 - j3).map(([r3]) => r3);
}
function modelPage(rows, sort, selected, page) {
  const kept = sortModels(
    selected ? rows.filter((r3) => selected.has(r3.model)) : rows,
    sort
  );
  const total = Math.max(1, Math.ceil(kept.length / PAGE_SIZE));
  const p3 = Math.min(Math.max(1, page), total);
  const shown = kept.slice((p3 - 1) * PAGE_SIZE, p3 * PAGE_SIZE);
  return { rows: shown, fillers: PAGE_SIZE - shown.length, page: p3, total };
}

// src/views/usage/index.tsx
function UsageView() {
  const language = useLanguage();
  const frame = useFrame();
  const mounted = useMounted();
  const [keyState, setKeyState] = d2("loading");
  const [period, setPeriod] = d2(DEFAULT_PERIOD);
  const [usage, setUsage] = d2(null);
  const [quotas, setQuotas] = d2([]);
  const [loading, setLoading] = d2(false);
  const [errorKey2, setErrorKey] = d2(null);
  const sequence = A2(0);
  const load = (p3, keep) => {
    const n2 = ++sequence.current;
    setLoading(true);
    setErrorKey(null);
    if (!keep) setUsage(null);
    client.apikeyUsage(p3).then(
      (reply) => {
        if (!mounted.current || n2 !== sequence.current) return;
        const u4 = reply;
        setUsage(u4);
        setQuotas((previous2) => keptQuotas(previous2, u4));
        setLoading(false);
      },
      (error) => {
        if (!mounted.current || n2 !== sequence.current) return;
        setErrorKey(usageErrorKey(errorCode(error)));
        setLoading(false);
      }
    );
  };
  h2(() => {
    client.getCredential().then(
      (s3) => {
        if (!mounted.current) return;
        const present3 = s3.present === true;
        setKeyState(present3 ? "present" : "absent");
        if (present3) load(DEFAULT_PERIOD, false);
      },
      () => mounted.current && setKeyState("error")
    );
  }, []);
  const choosePeriod = (p3) => {
    if (p3 === period) return;
    setPeriod(p3);
    load(p3, false);
  };
  return /* @__PURE__ */ u3("div", { class: "view-body view-usage", children: [
    /* @__PURE__ */ u3("section", { class: "card", children: [
      /* @__PURE__ */ u3("p", { class: "overline", children: t3("apikey.usage.overline") }),
      /* @__PURE__ */ u3("p", { class: "muted", children: t3("apikey.usage.note") }),
      keyState === "loading" && /* @__PURE__ */ u3("p", { role: "status", children: t3("apikey.usage.loading") }),
      keyState === "error" && /* @__PURE__ */ u3("p", { class: "notice notice-error", role: "alert", children: t3("apikey.usage.error.load") }),
      keyState === "absent" && /* @__PURE__ */ u3("div", { class: "empty", children: [
        /* @__PURE__ */ u3("p", { children: t3("apikey.usage.needKey") }),
        /* @__PURE__ */ u3("button", { type: "button", class: "button button-primary", onClick: () => frame.navigate("api-keys"), children: t3("nav.apiKeys") })
      ] }),
      keyState === "present" && /* @__PURE__ */ u3("div", { class: "usage-controls", children: [
        /* @__PURE__ */ u3(PeriodGroup, { label: "apikey.usage.periodGroup.rolling", periods: ROLLING_PERIODS, current: period, onChoose: choosePeriod }),
        /* @__PURE__ */ u3(PeriodGroup, { label: "apikey.usage.periodGroup.calendar", periods: CALENDAR_PERIODS, current: period, onChoose: choosePeriod }),
        /* @__PURE__ */ u3("button", { type: "button", class: "button", disabled: loading, onClick: () => load(period, true), children: t3(loading ? "apikey.usage.refreshing" : "apikey.usage.refresh") })
      ] })
    ] }),
    keyState === "present" && /* @__PURE__ */ u3(UsageBody, { usage, quotas, loading, errorKey: errorKey2, language })
  ] });
}
function PeriodGroup(props) {
  return /* @__PURE__ */ u3("div", { class: "segmented", role: "group", "aria-label": t3(props.label), children: props.periods.map((p3) => /* @__PURE__ */ u3(
    "button",
    {
      type: "button",
      class: p3 === props.current ? "segment segment-active" : "segment",
      "aria-pressed": p3 === props.current,
      onClick: () => props.onChoose(p3),
      children: t3(`apikey.usage.period.${p3}`)
    },
    p3
  )) });
}
function UsageBody(props) {
  const { usage, quotas, language } = props;
  const cards = quotas.length > 0 ? quotas.map((q3) => quotaCard(q3, language)) : usage?.quota ? [quotaCard(usage.quota, language)] : [];
  return /* @__PURE__ */ u3(S, { children: [
    props.errorKey && /* @__PURE__ */ u3("p", { class: "notice notice-error card", role: "alert", children: t3(props.errorKey) }),
    !usage && props.loading && /* @__PURE__ */ u3("p", { class: "card", role: "status", children: t3("apikey.usage.loading") }),
    usage && /* @__PURE__ */ u3("section", { class: "card", children: [
      usage.as_of && /* @__PURE__ */ u3("p", { class: "muted", children: [
        t3("apikey.usage.asOf"),
        " ",
        mediumDateTime(usage.as_of, language, USAGE_TIME_ZONE)
      ] }),
      isEmptyUsage(usage) ? /* @__PURE__ */ u3("p", { class: "empty", children: t3("apikey.usage.empty") }) : /* @__PURE__ */ u3("dl", { class: "metrics", children: [
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: t3("apikey.usage.metric.requests") }),
          /* @__PURE__ */ u3("dd", { children: formatCount(usage.summary.requests, language) })
        ] }),
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: t3("apikey.usage.metric.tokens") }),
          /* @__PURE__ */ u3("dd", { children: formatTokens(tokensOf(usage.summary), language) }),
          /* @__PURE__ */ u3("dd", { class: "muted", children: [
            t3("apikey.usage.metric.prompt"),
            " ",
            formatCount(usage.summary.prompt_tokens, language),
            " ·",
            " ",
            t3("apikey.usage.metric.completion"),
            " ",
            formatCount(usage.summary.completion_tokens, language)
          ] })
        ] }),
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: t3("apikey.usage.metric.cost") }),
          /* @__PURE__ */ u3("dd", { children: formatUsd(usage.summary.cost, language) })
        ] })
      ] })
    ] }),
    cards.length > 0 && /* @__PURE__ */ u3("section", { class: "card", children: [
      /* @__PURE__ */ u3("h3", { children: t3(quotas.length > 0 ? "apikey.usage.quotas.heading" : "apikey.usage.quota.heading") }),
      quotas.length > 0 && /* @__PURE__ */ u3("p", { class: "muted", children: t3("apikey.usage.quotas.note") }),
      /* @__PURE__ */ u3("div", { class: "quota-cards", children: cards.map((card, i3) => /* @__PURE__ */ u3(QuotaView, { card, language }, i3)) })
    ] }),
    usage && usage.by_model.length > 0 && /* @__PURE__ */ u3(ModelTable, { usage, language })
  ] });
}
function QuotaView({ card, language }) {
  const provider = card.provider === "*" ? t3("apikey.usage.quotas.provider.all") : card.provider;
  return /* @__PURE__ */ u3("article", { class: `quota tone-${card.tone}`, children: [
    /* @__PURE__ */ u3("h4", { children: [
      provider ?? t3("apikey.usage.quota.heading"),
      card.period && ` · ${t3(`apikey.usage.quotas.period.${card.period}`)}`
    ] }),
    /* @__PURE__ */ u3("p", { class: "mono", children: [
      card.used,
      " / ",
      card.limit ?? t3("apikey.usage.quota.unlimited")
    ] }),
    card.remaining !== null && /* @__PURE__ */ u3("p", { children: [
      t3("apikey.usage.quota.remaining"),
      " ",
      card.remaining
    ] }),
    card.percent !== null && /* @__PURE__ */ u3(
      "div",
      {
        class: "bar",
        role: "progressbar",
        "aria-label": provider ?? t3("apikey.usage.quota.heading"),
        "aria-valuemin": 0,
        "aria-valuemax": 100,
        "aria-valuenow": Math.round(card.percent),
        children: /* @__PURE__ */ u3("span", { style: { width: `${card.percent}%` } })
      }
    ),
    card.resetsAt && /* @__PURE__ */ u3("p", { class: "muted", children: [
      t3("apikey.usage.quota.resets"),
      " ",
      mediumDateTime(card.resetsAt, language, USAGE_TIME_ZONE)
    ] })
  ] });
}
function ModelTable({ usage, language }) {
  const [sort, setSort] = d2(DEFAULT_SORT);
  const [page, setPage] = d2(1);
  const [selected, setSelected] = d2(null);
  const models = usage.by_model.map((m3) => m3.model);
  const modelKey = models.join("\0");
  h2(() => {
    setSelected(null);
    setPage(1);
  }, [modelKey]);
  const shown = modelPage(usage.by_model, sort, selected, page);
  const toggle = (model) => {
    const next = new Set(selected ?? models);
    if (next.has(model)) next.delete(model);
    else next.add(model);
    setSelected(next.size === models.length ? null : next);
    setPage(1);
  };
  const header = (metric) => /* @__PURE__ */ u3("th", { scope: "col", "aria-sort": sort.metric === metric ? sort.descending ? "descending" : "ascending" : "none", children: /* @__PURE__ */ u3(
    "button",
    {
      type: "button",
      class: "sort",
      onClick: () => {
        setSort(chooseSort(sort, metric));
        setPage(1);
      },
      children: t3(`apikey.usage.metric.${metric}`)
    }
  ) });
  return /* @__PURE__ */ u3("section", { class: "card", children: [
    /* @__PURE__ */ u3("h3", { children: t3("apikey.usage.models.heading") }),
    /* @__PURE__ */ u3("fieldset", { class: "model-filter", children: [
      /* @__PURE__ */ u3("legend", { children: t3("apikey.usage.filter.label") }),
      /* @__PURE__ */ u3("label", { children: [
        /* @__PURE__ */ u3("input", { type: "checkbox", checked: selected === null, onChange: () => setSelected(null) }),
        " ",
        t3("apikey.usage.filter.all")
      ] }),
      models.map((m3) => /* @__PURE__ */ u3("label", { children: [
        /* @__PURE__ */ u3("input", { type: "checkbox", checked: selected === null || selected.has(m3), onChange: () => toggle(m3) }),
        " ",
        m3
      ] }, m3)),
      /* @__PURE__ */ u3("p", { class: "muted", children: selected !== null && selected.size === 0 ? t3("apikey.usage.filter.empty") : t3("apikey.usage.filter.summary", { count: selected?.size ?? models.length, total: models.length }) })
    ] }),
    /* @__PURE__ */ u3("div", { class: "table-scroll", "data-scroll-x": true, role: "region", tabIndex: 0, "aria-label": t3("apikey.usage.models.heading"), children: /* @__PURE__ */ u3("table", { class: "models", children: [
      /* @__PURE__ */ u3("thead", { children: /* @__PURE__ */ u3("tr", { children: [
        /* @__PURE__ */ u3("th", { scope: "col", children: t3("apikey.usage.models.model") }),
        header("requests"),
        header("tokens"),
        header("cost")
      ] }) }),
      /* @__PURE__ */ u3("tbody", { children: [
        shown.rows.map((r3) => /* @__PURE__ */ u3("tr", { children: [
          /* @__PURE__ */ u3("td", { class: "mono", children: r3.model }),
          /* @__PURE__ */ u3("td", { children: formatCount(r3.requests, language) }),
          /* @__PURE__ */ u3("td", { children: formatTokens(tokensOf(r3), language) }),
          /* @__PURE__ */ u3("td", { children: formatUsd(r3.cost, language) })
        ] }, r3.model)),
        Array.from({ length: shown.fillers }, (_3, i3) => /* @__PURE__ */ u3("tr", { class: "filler", "aria-hidden": "true", children: /* @__PURE__ */ u3("td", { colSpan: 4, children: " " }) }, `filler-${i3}`))
      ] })
    ] }) }),
    /* @__PURE__ */ u3("nav", { class: "pagination", "aria-label": t3("apikey.usage.pagination.label"), children: [
      /* @__PURE__ */ u3("button", { type: "button", class: "button", disabled: shown.page <= 1, onClick: () => setPage(shown.page - 1), children: t3("apikey.usage.pagination.prev") }),
      /* @__PURE__ */ u3("span", { children: t3("apikey.usage.pagination.summary", { page: shown.page, total: shown.total }) }),
      /* @__PURE__ */ u3("button", { type: "button", class: "button", disabled: shown.page >= shown.total, onClick: () => setPage(shown.page + 1), children: t3("apikey.usage.pagination.next") })
    ] })
  ] });
}

// src/views/images/index.tsx
function ImagesView() {
  return /* @__PURE__ */ u3(Placeholder, {});
}

// src/views/logs/logs.logic.ts
var LOG_LIMIT = 200;
var LEVELS = ["error", "warn", "info", "debug"];
var COMPONENTS = [
  "lifecycle",
  "updater",
  "router",
  "command",
  "settings",
  "credential",
  "identity",
  "agent",
  "workbench"
];
function keepRecord(r3, f4) {
  return (f4.level === "all" || r3.level === f4.level) && (f4.component === "all" || r3.component === f4.component);
}
function detailValue(v3) {
  if (v3 === null || v3 === void 0) return "";
  return typeof v3 === "string" ? v3 : JSON.stringify(v3);
}
function recordLine(r3) {
  const detail = Object.entries(r3.detail ?? {}).map(([k3, v3]) => `${k3}=${detailValue(v3)}`);
  return [r3.ts, r3.level, r3.component, r3.event, r3.code, r3.stage, r3.outcome, ...detail].filter((p3) => typeof p3 === "string" && p3 !== "").join(" ");
}
function lineNumber(i3) {
  return String(i3 + 1).padStart(3, "0");
}

// src/views/logs/index.tsx
function LogsView() {
  useLanguage();
  const mounted = useMounted();
  const sourceId = g2();
  const [source, setSource] = d2("router");
  const [filters, setFilters] = d2({ level: "all", component: "all" });
  const [lines, setLines] = d2(null);
  const [failed, setFailed] = d2(false);
  const [opened, setOpened] = d2(null);
  const sequence = A2(0);
  const read2 = (s3, f4) => {
    const n2 = ++sequence.current;
    setFailed(false);
    const reply = s3 === "router" ? client.routerLogs(LOG_LIMIT) : client.appLogs(LOG_LIMIT).then(
      (records) => records.filter((r3) => keepRecord(r3, f4)).map((r3) => redact(recordLine(r3)))
    );
    reply.then(
      (got) => mounted.current && n2 === sequence.current && setLines(got),
      () => {
        if (!mounted.current || n2 !== sequence.current) return;
        setLines(null);
        setFailed(true);
      }
    );
  };
  h2(() => read2(source, filters), []);
  const change = (s3, f4) => {
    setSource(s3);
    setFilters(f4);
    setLines(null);
    read2(s3, f4);
  };
  const open = () => client.openLogLocation().then(
    () => mounted.current && setOpened("logs.opened"),
    () => mounted.current && setOpened("logs.error.open")
  );
  const appSource = source === "app";
  return /* @__PURE__ */ u3("div", { class: "view-body view-logs", children: [
    /* @__PURE__ */ u3("section", { class: "card", children: [
      /* @__PURE__ */ u3("p", { class: "overline", children: t3("logs.overline") }),
      /* @__PURE__ */ u3("div", { class: "log-controls", children: [
        /* @__PURE__ */ u3("label", { for: sourceId, children: t3("logs.source") }),
        /* @__PURE__ */ u3("select", { id: sourceId, class: "input", value: source, onChange: (e3) => change(e3.target.value, filters), children: [
          /* @__PURE__ */ u3("option", { value: "router", children: t3("logs.source.router") }),
          /* @__PURE__ */ u3("option", { value: "app", children: t3("logs.source.app") })
        ] }),
        /* @__PURE__ */ u3(
          FilterSelect,
          {
            label: "logs.filter.level",
            textPrefix: "logs.level",
            values: LEVELS,
            value: filters.level,
            disabled: !appSource,
            onChange: (level) => change(source, { ...filters, level })
          }
        ),
        /* @__PURE__ */ u3(
          FilterSelect,
          {
            label: "logs.filter.component",
            textPrefix: "logs.component",
            values: COMPONENTS,
            value: filters.component,
            disabled: !appSource,
            onChange: (component) => change(source, { ...filters, component })
          }
        ),
        /* @__PURE__ */ u3("button", { type: "button", class: "button", onClick: () => read2(source, filters), children: t3("logs.refresh") })
      ] }),
      /* @__PURE__ */ u3(
        DiagnosticsActions,
        {
          copyLabel: "logs.copyDiagnostics",
          copy: async () => {
            try {
              return { text: (await client.diagnosticsCollect()).summary ?? "", key: "logs.copied" };
            } catch {
              return { text: (await client.diagnosticsSnapshot()).summary ?? "", key: "logs.copiedSnapshot" };
            }
          },
          copyFailedKey: "logs.error.copy",
          exportLabel: "logs.exportBundle",
          children: /* @__PURE__ */ u3("button", { type: "button", class: "button", onClick: open, children: t3("logs.openLocation") })
        }
      ),
      opened && /* @__PURE__ */ u3("p", { class: opened === "logs.opened" ? "notice" : "notice notice-error", role: "status", children: t3(opened) })
    ] }),
    /* @__PURE__ */ u3("section", { class: "card", children: [
      /* @__PURE__ */ u3("h2", { class: "log-heading", children: t3("logs.heading", { count: LOG_LIMIT }) }),
      /* @__PURE__ */ u3("p", { class: "muted", children: t3("logs.boundary") }),
      failed ? /* @__PURE__ */ u3("p", { class: "notice notice-error", role: "alert", children: t3("logs.error.load") }) : lines === null ? /* @__PURE__ */ u3("p", { role: "status", children: t3("logs.loading") }) : lines.length === 0 ? /* @__PURE__ */ u3("p", { class: "empty", children: t3(appSource ? "logs.emptyApp" : "logs.empty") }) : /* @__PURE__ */ u3("ol", { class: "log-lines mono", tabIndex: 0, "aria-label": t3("logs.heading", { count: LOG_LIMIT }), children: lines.map((line, i3) => /* @__PURE__ */ u3("li", { children: [
        /* @__PURE__ */ u3("span", { class: "line-no", "aria-hidden": "true", children: lineNumber(i3) }),
        /* @__PURE__ */ u3("span", { class: "line-text", children: line })
      ] }, i3)) })
    ] })
  ] });
}
function FilterSelect(props) {
  const id = g2();
  return /* @__PURE__ */ u3(S, { children: [
    /* @__PURE__ */ u3("label", { for: id, children: t3(props.label) }),
    /* @__PURE__ */ u3(
      "select",
      {
        id,
        class: "input",
        value: props.value,
        disabled: props.disabled,
        onChange: (e3) => props.onChange(e3.target.value),
        children: [
          /* @__PURE__ */ u3("option", { value: "all", children: t3("logs.filter.all") }),
          props.values.map((v3) => /* @__PURE__ */ u3("option", { value: v3, children: t3(`${props.textPrefix}.${v3}`) }, v3))
        ]
      }
    )
  ] });
}

// src/changelog/en.ts
var en_default2 = `# Release history

## v0.6.1 - 2026-12-12

The first release of HalverineRouter Desktop for Linux.

- **Device sign-in**: connect this computer with GitCode device authorization. The device certificate is renewed and recovered automatically, and revoked when you disconnect.
- **Local router**: an HTTP/1.1 router on 127.0.0.1:19099 forwards your agents' requests to the upstream relay over mutual TLS. The router page shows its state and the relay's health, explains start failures, identifies a process that occupies the port, and lets you choose another port when the system reserves the default one.
- **Agent configuration**: detects Claude Code, Codex and OpenCode, discovers the models your API key may use, previews every file change and writes it as one transaction with backups and automatic rollback. A clean-up removes exactly what was written. Model configurations can be imported and exported.
- **API key and usage**: the key is kept only on this computer and never shown again. Usage by period and by model, with spending limits.
- **Image workbench**: chat with a model that also generates and edits pictures, with reference pictures and conversations stored on this computer.
- **Logs and diagnostics**: router and application logs with secrets removed, a diagnostic snapshot to copy and a support bundle to export.
- **Settings and updates**: launch at login, Chinese and English, three themes, signed updates with release notes, and preparation for uninstalling.
- A tray menu to show the window, start or stop the router and quit; only one instance runs at a time.
`;

// src/changelog/zh-CN.ts
var zh_CN_default2 = `# 版本历史

## v0.6.1 - 2026-12-12

HalverineRouter 桌面版的首个 Linux 版本。

- **设备登录**：通过 GitCode 设备授权连接这台电脑。设备证书会自动续期和恢复，断开连接时会被吊销。
- **本地路由**：运行在 127.0.0.1:19099 的 HTTP/1.1 路由，通过双向 TLS 将 Agent 的请求转发到上游中继。路由页面显示运行状态和上游健康状态，说明启动失败的原因，识别占用端口的进程，并在系统保留默认端口时允许改用其他端口。
- **Agent 配置**：检测 Claude Code、Codex 和 OpenCode，发现你的 API 密钥可以使用的模型，预览每一处文件变更，并以事务方式写入，带有备份和自动回滚。清理功能只移除本应用写入的内容。模型配置支持导入和导出。
- **API 密钥与用量**：密钥只保存在这台电脑上，保存后不再显示。按时间段和模型统计用量，并显示消费额度。
- **图像工作台**：与模型对话，并生成和编辑图片；支持参考图，对话和图片保存在本机。
- **日志与诊断**：已去除敏感信息的路由日志和应用日志，可复制诊断快照、导出支持日志包。
- **设置与更新**：开机启动、中英文界面、三种主题、带更新说明的签名更新，以及卸载前准备。
- 托盘菜单可显示窗口、启动或停止路由和退出应用；同一时间只运行一个实例。
`;

// src/changelog/index.ts
function changelogDocument(language) {
  return language === "en" ? en_default2 : zh_CN_default2;
}

// node_modules/decode-named-character-reference/index.dom.js
var element = document.createElement("i");
function decodeNamedCharacterReference(value) {
  const characterReference2 = "&" + value + ";";
  element.innerHTML = characterReference2;
  const character = element.textContent;
  if (character.charCodeAt(character.length - 1) === 59 && value !== "semi") {
    return false;
  }
  return character === characterReference2 ? false : character;
}

// node_modules/micromark-util-chunked/index.js
function splice(list2, start, remove, items) {
  const end = list2.length;
  let chunkStart = 0;
  let parameters;
  if (start < 0) {
    start = -start > end ? 0 : end + start;
  } else {
    start = start > end ? end : start;
  }
  remove = remove > 0 ? remove : 0;
  if (items.length < 1e4) {
    parameters = Array.from(items);
    parameters.unshift(start, remove);
    list2.splice(...parameters);
  } else {
    if (remove) list2.splice(start, remove);
    while (chunkStart < items.length) {
      parameters = items.slice(chunkStart, chunkStart + 1e4);
      parameters.unshift(start, 0);
      list2.splice(...parameters);
      chunkStart += 1e4;
      start += 1e4;
    }
  }
}
function push(list2, items) {
  if (list2.length > 0) {
    splice(list2, list2.length, 0, items);
    return list2;
  }
  return items;
}

// node_modules/micromark-util-combine-extensions/index.js
var hasOwnProperty = {}.hasOwnProperty;
function combineExtensions(extensions) {
  const all = {};
  let index = -1;
  while (++index < extensions.length) {
    syntaxExtension(all, extensions[index]);
  }
  return all;
}
function syntaxExtension(all, extension) {
  let hook;
  for (hook in extension) {
    const maybe = hasOwnProperty.call(all, hook) ? all[hook] : void 0;
    const left = maybe || (all[hook] = {});
    const right = extension[hook];
    let code;
    if (right) {
      for (code in right) {
        if (!hasOwnProperty.call(left, code)) left[code] = [];
        const value = right[code];
        constructs(
          // @ts-expect-error Looks like a list.
          left[code],
          Array.isArray(value) ? value : value ? [value] : []
        );
      }
    }
  }
}
function constructs(existing, list2) {
  let index = -1;
  const before = [];
  while (++index < list2.length) {
    ;
    (list2[index].add === "after" ? existing : before).push(list2[index]);
  }
  splice(existing, 0, 0, before);
}
function combineHtmlExtensions(htmlExtensions) {
  const handlers = {};
  let index = -1;
  while (++index < htmlExtensions.length) {
    htmlExtension(handlers, htmlExtensions[index]);
  }
  return handlers;
}
function htmlExtension(all, extension) {
  let hook;
  for (hook in extension) {
    const maybe = hasOwnProperty.call(all, hook) ? all[hook] : void 0;
    const left = maybe || (all[hook] = {});
    const right = extension[hook];
    let type;
    if (right) {
      for (type in right) {
        left[type] = right[type];
      }
    }
  }
}

// node_modules/micromark-util-decode-numeric-character-reference/index.js
function decodeNumericCharacterReference(value, base) {
  const code = Number.parseInt(value, base);
  if (
    // C0 except for HT, LF, FF, CR, space.
    code < 9 || code === 11 || code > 13 && code < 32 || // Control character (DEL) of C0, and C1 controls.
    code > 126 && code < 160 || // Lone high surrogates and low surrogates.
    code > 55295 && code < 57344 || // Noncharacters.
    code > 64975 && code < 65008 || /* eslint-disable no-bitwise */
    (code & 65535) === 65535 || (code & 65535) === 65534 || /* eslint-enable no-bitwise */
    // Out of range
    code > 1114111
  ) {
    return "�";
  }
  return String.fromCodePoint(code);
}

// node_modules/micromark-util-encode/index.js
var characterReferences = { '"': "quot", "&": "amp", "<": "lt", ">": "gt" };
function encode(value) {
  return value.replace(/["&<>]/g, replace);
  function replace(value2) {
    return "&" + characterReferences[
      /** @type {keyof typeof characterReferences} */
      value2
    ] + ";";
  }
}

// node_modules/micromark-util-normalize-identifier/index.js
function normalizeIdentifier(value) {
  return value.replace(/[\t\n\r ]+/g, " ").replace(/^ | $/g, "").toLowerCase().toUpperCase();
}

// node_modules/micromark-util-character/index.js
var asciiAlpha = regexCheck(/[A-Za-z]/);
var asciiAlphanumeric = regexCheck(/[\dA-Za-z]/);
var asciiAtext = regexCheck(/[#-'*+\--9=?A-Z^-~]/);
function asciiControl(code) {
  return (
    // Special whitespace codes (which have negative values), C0 and Control
    // character DEL
    code !== null && (code < 32 || code === 127)
  );
}
var asciiDigit = regexCheck(/\d/);
var asciiHexDigit = regexCheck(/[\dA-Fa-f]/);
var asciiPunctuation = regexCheck(/[!-/:-@[-`{-~]/);
function markdownLineEnding(code) {
  return code !== null && code < -2;
}
function markdownLineEndingOrSpace(code) {
  return code !== null && (code < 0 || code === 32);
}
function markdownSpace(code) {
  return code === -2 || code === -1 || code === 32;
}
var unicodePunctuation = regexCheck(/\p{P}|\p{S}/u);
var unicodeWhitespace = regexCheck(/\s/);
function regexCheck(regex) {
  return check;
  function check(code) {
    return code !== null && code > -1 && regex.test(String.fromCharCode(code));
  }
}

// node_modules/micromark-util-sanitize-uri/index.js
function sanitizeUri(url, protocol) {
  const value = encode(normalizeUri(url || ""));
  if (!protocol) {
    return value;
  }
  const colon = value.indexOf(":");
  const questionMark = value.indexOf("?");
  const numberSign = value.indexOf("#");
  const slash = value.indexOf("/");
  if (
    // If there is no protocol, it’s relative.
    colon < 0 || // If the first colon is after a `?`, `#`, or `/`, it’s not a protocol.
    slash > -1 && colon > slash || questionMark > -1 && colon > questionMark || numberSign > -1 && colon > numberSign || // It is a protocol, it should be allowed.
    protocol.test(value.slice(0, colon))
  ) {
    return value;
  }
  return "";
}
function normalizeUri(value) {
  const result = [];
  let index = -1;
  let start = 0;
  let skip = 0;
  while (++index < value.length) {
    const code = value.charCodeAt(index);
    let replace = "";
    if (code === 37 && asciiAlphanumeric(value.charCodeAt(index + 1)) && asciiAlphanumeric(value.charCodeAt(index + 2))) {
      skip = 2;
    } else if (code < 128) {
      if (!/[!#$&-;=?-Z_a-z~]/.test(String.fromCharCode(code))) {
        replace = String.fromCharCode(code);
      }
    } else if (code > 55295 && code < 57344) {
      const next = value.charCodeAt(index + 1);
      if (code < 56320 && next > 56319 && next < 57344) {
        replace = String.fromCharCode(code, next);
        skip = 1;
      } else {
        replace = "�";
      }
    } else {
      replace = String.fromCharCode(code);
    }
    if (replace) {
      result.push(value.slice(start, index), encodeURIComponent(replace));
      start = index + skip + 1;
      replace = "";
    }
    if (skip) {
      index += skip;
      skip = 0;
    }
  }
  return result.join("") + value.slice(start);
}

// node_modules/micromark/lib/compile.js
var hasOwnProperty2 = {}.hasOwnProperty;
var protocolHref = /^(https?|ircs?|mailto|xmpp)$/i;
var protocolSource = /^https?$/i;
function compile(options) {
  const settings = options || {};
  let tags = true;
  const definitions = {};
  const buffers = [[]];
  const mediaStack = [];
  const tightStack = [];
  const defaultHandlers = {
    enter: {
      blockQuote: onenterblockquote,
      codeFenced: onentercodefenced,
      codeFencedFenceInfo: buffer,
      codeFencedFenceMeta: buffer,
      codeIndented: onentercodeindented,
      codeText: onentercodetext,
      content: onentercontent,
      definition: onenterdefinition,
      definitionDestinationString: onenterdefinitiondestinationstring,
      definitionLabelString: buffer,
      definitionTitleString: buffer,
      emphasis: onenteremphasis,
      htmlFlow: onenterhtmlflow,
      htmlText: onenterhtml,
      image: onenterimage,
      label: buffer,
      link: onenterlink,
      listItemMarker: onenterlistitemmarker,
      listItemValue: onenterlistitemvalue,
      listOrdered: onenterlistordered,
      listUnordered: onenterlistunordered,
      paragraph: onenterparagraph,
      reference: buffer,
      resource: onenterresource,
      resourceDestinationString: onenterresourcedestinationstring,
      resourceTitleString: buffer,
      setextHeading: onentersetextheading,
      strong: onenterstrong
    },
    exit: {
      atxHeading: onexitatxheading,
      atxHeadingSequence: onexitatxheadingsequence,
      autolinkEmail: onexitautolinkemail,
      autolinkProtocol: onexitautolinkprotocol,
      blockQuote: onexitblockquote,
      characterEscapeValue: onexitdata,
      characterReferenceMarkerHexadecimal: onexitcharacterreferencemarker,
      characterReferenceMarkerNumeric: onexitcharacterreferencemarker,
      characterReferenceValue: onexitcharacterreferencevalue,
      codeFenced: onexitflowcode,
      codeFencedFence: onexitcodefencedfence,
      codeFencedFenceInfo: onexitcodefencedfenceinfo,
      codeFencedFenceMeta: onresumedrop,
      codeFlowValue: onexitcodeflowvalue,
      codeIndented: onexitflowcode,
      codeText: onexitcodetext,
      codeTextData: onexitdata,
      data: onexitdata,
      definition: onexitdefinition,
      definitionDestinationString: onexitdefinitiondestinationstring,
      definitionLabelString: onexitdefinitionlabelstring,
      definitionTitleString: onexitdefinitiontitlestring,
      emphasis: onexitemphasis,
      hardBreakEscape: onexithardbreak,
      hardBreakTrailing: onexithardbreak,
      htmlFlow: onexithtml,
      htmlFlowData: onexitdata,
      htmlText: onexithtml,
      htmlTextData: onexitdata,
      image: onexitmedia,
      label: onexitlabel,
      labelText: onexitlabeltext,
      lineEnding: onexitlineending,
      link: onexitmedia,
      listOrdered: onexitlistordered,
      listUnordered: onexitlistunordered,
      paragraph: onexitparagraph,
      reference: onresumedrop,
      referenceString: onexitreferencestring,
      resource: onresumedrop,
      resourceDestinationString: onexitresourcedestinationstring,
      resourceTitleString: onexitresourcetitlestring,
      setextHeading: onexitsetextheading,
      setextHeadingLineSequence: onexitsetextheadinglinesequence,
      setextHeadingText: onexitsetextheadingtext,
      strong: onexitstrong,
      thematicBreak: onexitthematicbreak
    }
  };
  const handlers = (
    /** @type {NormalizedHtmlExtension} */
    combineHtmlExtensions([defaultHandlers, ...settings.htmlExtensions || []])
  );
  const data = {
    definitions,
    tightStack
  };
  const context = {
    buffer,
    encode: encode2,
    getData,
    lineEndingIfNeeded,
    options: settings,
    raw,
    resume,
    setData,
    tag
  };
  let lineEndingStyle = settings.defaultLineEnding;
  return compile2;
  function compile2(events) {
    let index = -1;
    let start = 0;
    const listStack = [];
    let head = [];
    let body = [];
    while (++index < events.length) {
      if (!lineEndingStyle && (events[index][1].type === "lineEnding" || events[index][1].type === "lineEndingBlank")) {
        lineEndingStyle = /** @type {LineEnding} */
        events[index][2].sliceSerialize(events[index][1]);
      }
      if (events[index][1].type === "listOrdered" || events[index][1].type === "listUnordered") {
        if (events[index][0] === "enter") {
          listStack.push(index);
        } else {
          prepareList(events.slice(listStack.pop(), index));
        }
      }
      if (events[index][1].type === "definition") {
        if (events[index][0] === "enter") {
          body = push(body, events.slice(start, index));
          start = index;
        } else {
          head = push(head, events.slice(start, index + 1));
          start = index + 1;
        }
      }
    }
    head = push(head, body);
    head = push(head, events.slice(start));
    index = -1;
    const result = head;
    if (handlers.enter.null) {
      handlers.enter.null.call(context);
    }
    while (++index < events.length) {
      const handles = handlers[result[index][0]];
      const kind = result[index][1].type;
      const handle = handles[kind];
      if (hasOwnProperty2.call(handles, kind) && handle) {
        handle.call({
          sliceSerialize: result[index][2].sliceSerialize,
          ...context
        }, result[index][1]);
      }
    }
    if (handlers.exit.null) {
      handlers.exit.null.call(context);
    }
    return buffers[0].join("");
  }
  function prepareList(slice) {
    const length = slice.length;
    let index = 0;
    let containerBalance = 0;
    let loose = false;
    let atMarker;
    while (++index < length) {
      const event = slice[index];
      if (event[1]._container) {
        atMarker = void 0;
        if (event[0] === "enter") {
          containerBalance++;
        } else {
          containerBalance--;
        }
      } else {
        switch (event[1].type) {
          case "listItemPrefix": {
            if (event[0] === "exit") {
              atMarker = true;
            }
            break;
          }
          case "linePrefix": {
            break;
          }
          case "lineEndingBlank": {
            if (event[0] === "enter" && !containerBalance) {
              if (atMarker) {
                atMarker = void 0;
              } else {
                loose = true;
              }
            }
            break;
          }
          default: {
            atMarker = void 0;
          }
        }
      }
    }
    slice[0][1]._loose = loose;
  }
  function setData(key, value) {
    data[key] = value;
  }
  function getData(key) {
    return data[key];
  }
  function buffer() {
    buffers.push([]);
  }
  function resume() {
    const buf = buffers.pop();
    return buf.join("");
  }
  function tag(value) {
    if (!tags) {
      return;
    }
    setData("lastWasTag", true);
    buffers[buffers.length - 1].push(value);
  }
  function raw(value) {
    setData("lastWasTag");
    buffers[buffers.length - 1].push(value);
  }
  function lineEnding2() {
    raw(lineEndingStyle || "\n");
  }
  function lineEndingIfNeeded() {
    const buffer2 = buffers[buffers.length - 1];
    const slice = buffer2[buffer2.length - 1];
    const previous2 = slice ? slice.charCodeAt(slice.length - 1) : null;
    if (previous2 === 10 || previous2 === 13 || previous2 === null) {
      return;
    }
    lineEnding2();
  }
  function encode2(value) {
    return getData("ignoreEncode") ? value : encode(value);
  }
  function onresumedrop() {
    resume();
  }
  function onenterlistordered(token) {
    tightStack.push(!token._loose);
    lineEndingIfNeeded();
    tag("<ol");
    setData("expectFirstItem", true);
  }
  function onenterlistunordered(token) {
    tightStack.push(!token._loose);
    lineEndingIfNeeded();
    tag("<ul");
    setData("expectFirstItem", true);
  }
  function onenterlistitemvalue(token) {
    if (getData("expectFirstItem")) {
      const value = Number.parseInt(this.sliceSerialize(token), 10);
      if (value !== 1) {
        tag(' start="' + encode2(String(value)) + '"');
      }
    }
  }
  function onenterlistitemmarker() {
    if (getData("expectFirstItem")) {
      tag(">");
    } else {
      onexitlistitem();
    }
    lineEndingIfNeeded();
    tag("<li>");
    setData("expectFirstItem");
    setData("lastWasTag");
  }
  function onexitlistordered() {
    onexitlistitem();
    tightStack.pop();
    lineEnding2();
    tag("</ol>");
  }
  function onexitlistunordered() {
    onexitlistitem();
    tightStack.pop();
    lineEnding2();
    tag("</ul>");
  }
  function onexitlistitem() {
    if (getData("lastWasTag") && !getData("slurpAllLineEndings")) {
      lineEndingIfNeeded();
    }
    tag("</li>");
    setData("slurpAllLineEndings");
  }
  function onenterblockquote() {
    tightStack.push(false);
    lineEndingIfNeeded();
    tag("<blockquote>");
  }
  function onexitblockquote() {
    tightStack.pop();
    lineEndingIfNeeded();
    tag("</blockquote>");
    setData("slurpAllLineEndings");
  }
  function onenterparagraph() {
    if (!tightStack[tightStack.length - 1]) {
      lineEndingIfNeeded();
      tag("<p>");
    }
    setData("slurpAllLineEndings");
  }
  function onexitparagraph() {
    if (tightStack[tightStack.length - 1]) {
      setData("slurpAllLineEndings", true);
    } else {
      tag("</p>");
    }
  }
  function onentercodefenced() {
    lineEndingIfNeeded();
    tag("<pre><code");
    setData("fencesCount", 0);
  }
  function onexitcodefencedfenceinfo() {
    const value = resume();
    tag(' class="language-' + value + '"');
  }
  function onexitcodefencedfence() {
    const count = getData("fencesCount") || 0;
    if (!count) {
      tag(">");
      setData("slurpOneLineEnding", true);
    }
    setData("fencesCount", count + 1);
  }
  function onentercodeindented() {
    lineEndingIfNeeded();
    tag("<pre><code>");
  }
  function onexitflowcode() {
    const count = getData("fencesCount");
    if (count !== void 0 && count < 2 && data.tightStack.length > 0 && !getData("lastWasTag")) {
      lineEnding2();
    }
    if (getData("flowCodeSeenData")) {
      lineEndingIfNeeded();
    }
    tag("</code></pre>");
    if (count !== void 0 && count < 2) {
      lineEndingIfNeeded();
    }
    setData("flowCodeSeenData");
    setData("fencesCount");
    setData("slurpOneLineEnding");
  }
  function onenterimage() {
    mediaStack.push({
      image: true
    });
    tags = void 0;
  }
  function onenterlink() {
    mediaStack.push({});
  }
  function onexitlabeltext(token) {
    mediaStack[mediaStack.length - 1].labelId = this.sliceSerialize(token);
  }
  function onexitlabel() {
    mediaStack[mediaStack.length - 1].label = resume();
  }
  function onexitreferencestring(token) {
    mediaStack[mediaStack.length - 1].referenceId = this.sliceSerialize(token);
  }
  function onenterresource() {
    buffer();
    mediaStack[mediaStack.length - 1].destination = "";
  }
  function onenterresourcedestinationstring() {
    buffer();
    setData("ignoreEncode", true);
  }
  function onexitresourcedestinationstring() {
    mediaStack[mediaStack.length - 1].destination = resume();
    setData("ignoreEncode");
  }
  function onexitresourcetitlestring() {
    mediaStack[mediaStack.length - 1].title = resume();
  }
  function onexitmedia() {
    let index = mediaStack.length - 1;
    const media = mediaStack[index];
    const id = media.referenceId || media.labelId;
    const context2 = media.destination === void 0 ? definitions[normalizeIdentifier(id)] : media;
    tags = true;
    while (index--) {
      if (mediaStack[index].image) {
        tags = void 0;
        break;
      }
    }
    if (media.image) {
      tag('<img src="' + sanitizeUri(context2.destination, settings.allowDangerousProtocol ? void 0 : protocolSource) + '" alt="');
      raw(media.label);
      tag('"');
    } else {
      tag('<a href="' + sanitizeUri(context2.destination, settings.allowDangerousProtocol ? void 0 : protocolHref) + '"');
    }
    tag(context2.title ? ' title="' + context2.title + '"' : "");
    if (media.image) {
      tag(" />");
    } else {
      tag(">");
      raw(media.label);
      tag("</a>");
    }
    mediaStack.pop();
  }
  function onenterdefinition() {
    buffer();
    mediaStack.push({});
  }
  function onexitdefinitionlabelstring(token) {
    resume();
    mediaStack[mediaStack.length - 1].labelId = this.sliceSerialize(token);
  }
  function onenterdefinitiondestinationstring() {
    buffer();
    setData("ignoreEncode", true);
  }
  function onexitdefinitiondestinationstring() {
    mediaStack[mediaStack.length - 1].destination = resume();
    setData("ignoreEncode");
  }
  function onexitdefinitiontitlestring() {
    mediaStack[mediaStack.length - 1].title = resume();
  }
  function onexitdefinition() {
    const media = mediaStack[mediaStack.length - 1];
    const id = normalizeIdentifier(media.labelId);
    resume();
    if (!hasOwnProperty2.call(definitions, id)) {
      definitions[id] = mediaStack[mediaStack.length - 1];
    }
    mediaStack.pop();
  }
  function onentercontent() {
    setData("slurpAllLineEndings", true);
  }
  function onexitatxheadingsequence(token) {
    if (getData("headingRank")) {
      return;
    }
    setData("headingRank", this.sliceSerialize(token).length);
    lineEndingIfNeeded();
    tag("<h" + getData("headingRank") + ">");
  }
  function onentersetextheading() {
    buffer();
    setData("slurpAllLineEndings");
  }
  function onexitsetextheadingtext() {
    setData("slurpAllLineEndings", true);
  }
  function onexitatxheading() {
    tag("</h" + getData("headingRank") + ">");
    setData("headingRank");
  }
  function onexitsetextheadinglinesequence(token) {
    setData("headingRank", this.sliceSerialize(token).charCodeAt(0) === 61 ? 1 : 2);
  }
  function onexitsetextheading() {
    const value = resume();
    lineEndingIfNeeded();
    tag("<h" + getData("headingRank") + ">");
    raw(value);
    tag("</h" + getData("headingRank") + ">");
    setData("slurpAllLineEndings");
    setData("headingRank");
  }
  function onexitdata(token) {
    raw(encode2(this.sliceSerialize(token)));
  }
  function onexitlineending(token) {
    if (getData("slurpAllLineEndings")) {
      return;
    }
    if (getData("slurpOneLineEnding")) {
      setData("slurpOneLineEnding");
      return;
    }
    if (getData("inCodeText")) {
      raw(" ");
      return;
    }
    raw(encode2(this.sliceSerialize(token)));
  }
  function onexitcodeflowvalue(token) {
    raw(encode2(this.sliceSerialize(token)));
    setData("flowCodeSeenData", true);
  }
  function onexithardbreak() {
    tag("<br />");
  }
  function onenterhtmlflow() {
    lineEndingIfNeeded();
    onenterhtml();
  }
  function onexithtml() {
    setData("ignoreEncode");
  }
  function onenterhtml() {
    if (settings.allowDangerousHtml) {
      setData("ignoreEncode", true);
    }
  }
  function onenteremphasis() {
    tag("<em>");
  }
  function onenterstrong() {
    tag("<strong>");
  }
  function onentercodetext() {
    setData("inCodeText", true);
    tag("<code>");
  }
  function onexitcodetext() {
    setData("inCodeText");
    tag("</code>");
  }
  function onexitemphasis() {
    tag("</em>");
  }
  function onexitstrong() {
    tag("</strong>");
  }
  function onexitthematicbreak() {
    lineEndingIfNeeded();
    tag("<hr />");
  }
  function onexitcharacterreferencemarker(token) {
    setData("characterReferenceType", token.type);
  }
  function onexitcharacterreferencevalue(token) {
    const value = this.sliceSerialize(token);
    const decoded = getData("characterReferenceType") ? decodeNumericCharacterReference(value, getData("characterReferenceType") === "characterReferenceMarkerNumeric" ? 10 : 16) : decodeNamedCharacterReference(value);
    raw(encode2(
      /** @type {string} */
      decoded
    ));
    setData("characterReferenceType");
  }
  function onexitautolinkprotocol(token) {
    const uri = this.sliceSerialize(token);
    tag('<a href="' + sanitizeUri(uri, settings.allowDangerousProtocol ? void 0 : protocolHref) + '">');
    raw(encode2(uri));
    tag("</a>");
  }
  function onexitautolinkemail(token) {
    const uri = this.sliceSerialize(token);
    tag('<a href="' + sanitizeUri("mailto:" + uri) + '">');
    raw(encode2(uri));
    tag("</a>");
  }
}

// node_modules/micromark-factory-space/index.js
function factorySpace(effects, ok, type, max) {
  const limit = max ? max - 1 : Infinity;
  let size = 0;
  return start;
  function start(code) {
    if (markdownSpace(code)) {
      effects.enter(type);
      return prefix(code);
    }
    return ok(code);
  }
  function prefix(code) {
    if (markdownSpace(code) && size++ < limit) {
      effects.consume(code);
      return prefix;
    }
    effects.exit(type);
    return ok(code);
  }
}
function factorySpaceMinMax(effects, ok, nok, type, min, max) {
  let size = 0;
  return start;
  function start(code) {
    if (max > 0 && markdownSpace(code)) {
      effects.enter(type);
      return prefix(code);
    }
    return after(code);
  }
  function prefix(code) {
    if (markdownSpace(code) && size < max) {
      effects.consume(code);
      size++;
      return prefix;
    }
    effects.exit(type);
    return after(code);
  }
  function after(code) {
    return size >= min ? ok(code) : nok(code);
  }
}

// node_modules/micromark/lib/initialize/content.js
var content = {
  tokenize: initializeContent
};
function initializeContent(effects) {
  const contentStart = effects.attempt(this.parser.constructs.contentInitial, afterContentStartConstruct, paragraphInitial);
  let previous2;
  return contentStart;
  function afterContentStartConstruct(code) {
    if (code === null) {
      effects.consume(code);
      return;
    }
    effects.enter("lineEnding");
    effects.consume(code);
    effects.exit("lineEnding");
    return factorySpace(effects, contentStart, "linePrefix");
  }
  function paragraphInitial(code) {
    effects.enter("paragraph");
    return lineStart(code);
  }
  function lineStart(code) {
    const token = effects.enter("chunkText", {
      contentType: "text",
      previous: previous2
    });
    if (previous2) {
      previous2.next = token;
    }
    previous2 = token;
    return data(code);
  }
  function data(code) {
    if (code === null) {
      effects.exit("chunkText");
      effects.exit("paragraph");
      effects.consume(code);
      return;
    }
    if (markdownLineEnding(code)) {
      effects.consume(code);
      effects.exit("chunkText");
      return lineStart;
    }
    effects.consume(code);
    return data;
  }
}

// node_modules/micromark-util-edit-map/index.js
var EditMap = class {
  /**
   * Create a new edit map.
   *
   * @returns
   *   New instance.
   */
  constructor() {
    this.index = /* @__PURE__ */ new Map();
    this.map = [];
  }
  /**
   * Create an edit: a remove and/or add at a certain place.
   *
   * @param {number} index
   *   Index at which to apply the edit.
   * @param {number} remove
   *   Count of items to remove at the index.
   * @param {Array<Event>} add
   *   Items to add at the index.
   * @returns {undefined}
   *   Nothing.
   */
  add(index, remove, add) {
    addImplementation(this, index, remove, add, false);
  }
  /**
   * Create an edit: but insert `add` before existing additions, instead of
   * after them.
   *
   * @param {number} index
   *   Index at which to apply the edit.
   * @param {number} remove
   *   Count of items to remove at the index.
   * @param {Array<Event>} add
   *   Items to add at the index.
   * @returns {undefined}
   *   Nothing.
   */
  addBefore(index, remove, add) {
    addImplementation(this, index, remove, add, true);
  }
  /**
   * Done, change the events.
   *
   * @param {Array<Event>} events
   *   List of events to apply the edits to.
   * @returns {undefined}
   *   Nothing.
   */
  consume(events) {
    this.map.sort(function(a3, b2) {
      return a3[0] - b2[0];
    });
    if (this.map.length === 0) {
      return;
    }
    let index = this.map.length;
    const vecs = [];
    while (index > 0) {
      index -= 1;
      vecs.push(events.slice(this.map[index][0] + this.map[index][1]), this.map[index][2]);
      events.length = this.map[index][0];
    }
    vecs.push(events.slice());
    events.length = 0;
    let slice = vecs.pop();
    while (slice) {
      for (const element2 of slice) {
        events.push(element2);
      }
      slice = vecs.pop();
    }
    this.map.length = 0;
    this.index.clear();
  }
};
function addImplementation(editMap, at, remove, add, before) {
  if (remove === 0 && add.length === 0) {
    return;
  }
  const existing = editMap.index.get(at);
  if (existing) {
    existing[1] += remove;
    if (before) {
      add.push(...existing[2]);
      existing[2] = add;
    } else {
      existing[2].push(...add);
    }
    return;
  }
  const change = [at, remove, add];
  editMap.map.push(change);
  editMap.index.set(at, change);
}

// node_modules/micromark/lib/initialize/document.js
var document2 = {
  tokenize: initializeDocument
};
var containerConstruct = {
  tokenize: tokenizeContainer
};
function initializeDocument(effects) {
  const self = this;
  const stack = [];
  let continued = 0;
  let childFlow;
  let childToken;
  let lineStartOffset;
  return start;
  function start(code) {
    if (continued < stack.length) {
      const item = stack[continued];
      self.containerState = item[1];
      return effects.attempt(item[0].continuation, documentContinue, checkNewContainers)(code);
    }
    return checkNewContainers(code);
  }
  function documentContinue(code) {
    continued++;
    if (self.containerState._closeFlow) {
      self.containerState._closeFlow = void 0;
      if (childFlow) {
        closeFlow();
      }
      const indexBeforeExits = self.events.length;
      let indexBeforeFlow = indexBeforeExits;
      let point;
      while (indexBeforeFlow--) {
        if (self.events[indexBeforeFlow][0] === "exit" && self.events[indexBeforeFlow][1].type === "chunkFlow") {
          point = self.events[indexBeforeFlow][1].end;
          break;
        }
      }
      exitContainers(continued);
      let index = indexBeforeExits;
      while (index < self.events.length) {
        self.events[index][1].end = {
          ...point
        };
        index++;
      }
      const editMap = new EditMap();
      editMap.add(indexBeforeFlow + 1, 0, self.events.slice(indexBeforeExits));
      editMap.add(indexBeforeExits, index - indexBeforeExits, []);
      editMap.consume(self.events);
      return checkNewContainers(code);
    }
    return start(code);
  }
  function checkNewContainers(code) {
    if (continued === stack.length) {
      if (!childFlow) {
        return documentContinued(code);
      }
      if (childFlow.currentConstruct && childFlow.currentConstruct.concrete) {
        return flowStart(code);
      }
      self.interrupt = Boolean(childFlow.currentConstruct && !childFlow._gfmTableDynamicInterruptHack);
    }
    self.containerState = {};
    return effects.check(containerConstruct, thereIsANewContainer, thereIsNoNewContainer)(code);
  }
  function thereIsANewContainer(code) {
    if (childFlow) {
      closeFlow();
    }
    exitContainers(continued);
    return documentContinued(code);
  }
  function thereIsNoNewContainer(code) {
    self.parser.lazy[self.now().line] = continued !== stack.length;
    lineStartOffset = self.now().offset;
    return flowStart(code);
  }
  function documentContinued(code) {
    self.containerState = {};
    return effects.attempt(containerConstruct, containerContinue, flowStart)(code);
  }
  function containerContinue(code) {
    continued++;
    stack.push([self.currentConstruct, self.containerState]);
    return documentContinued(code);
  }
  function flowStart(code) {
    if (code === null) {
      if (childFlow) {
        closeFlow();
      }
      exitContainers(0);
      effects.consume(code);
      return;
    }
    childFlow = childFlow || self.parser.flow(self.now());
    effects.enter("chunkFlow", {
      _tokenizer: childFlow,
      contentType: "flow",
      previous: childToken
    });
    return flowContinue(code);
  }
  function flowContinue(code) {
    if (code === null) {
      writeToChild(effects.exit("chunkFlow"), true);
      exitContainers(0);
      effects.consume(code);
      return;
    }
    if (markdownLineEnding(code)) {
      effects.consume(code);
      writeToChild(effects.exit("chunkFlow"));
      continued = 0;
      self.interrupt = void 0;
      return start;
    }
    effects.consume(code);
    return flowContinue;
  }
  function writeToChild(token, endOfFile) {
    const stream = self.sliceStream(token);
    if (endOfFile) {
      stream.push(null);
    }
    token.previous = childToken;
    if (childToken) {
      childToken.next = token;
    }
    childToken = token;
    childFlow.defineSkip(token.start);
    childFlow.write(stream);
    if (self.parser.lazy[token.start.line]) {
      let index = childFlow.events.length;
      while (index--) {
        if (
          // The token starts before the line ending…
          childFlow.events[index][1].start.offset < lineStartOffset && // …and either is not ended yet…
          (!childFlow.events[index][1].end || // …or ends after it.
          childFlow.events[index][1].end.offset > lineStartOffset)
        ) {
          return;
        }
      }
      const indexBeforeExits = self.events.length;
      let indexBeforeFlow = indexBeforeExits;
      let seen;
      let point;
      while (indexBeforeFlow--) {
        if (self.events[indexBeforeFlow][0] === "exit" && self.events[indexBeforeFlow][1].type === "chunkFlow") {
          if (seen) {
            point = self.events[indexBeforeFlow][1].end;
            break;
          }
          seen = true;
        }
      }
      exitContainers(continued);
      index = indexBeforeExits;
      while (index < self.events.length) {
        self.events[index][1].end = {
          ...point
        };
        index++;
      }
      const editMap = new EditMap();
      editMap.add(indexBeforeFlow + 1, 0, self.events.slice(indexBeforeExits));
      editMap.add(indexBeforeExits, index - indexBeforeExits, []);
      editMap.consume(self.events);
    }
  }
  function exitContainers(size) {
    let index = stack.length;
    while (index-- > size) {
      const entry = stack[index];
      self.containerState = entry[1];
      entry[0].exit.call(self, effects);
    }
    stack.length = size;
  }
  function closeFlow() {
    childFlow.write([null]);
    childToken = void 0;
    childFlow = void 0;
    self.containerState._closeFlow = void 0;
  }
}
function tokenizeContainer(effects, ok, nok) {
  return factorySpace(effects, effects.attempt(this.parser.constructs.document, ok, nok), "linePrefix", this.parser.constructs.disable.null.includes("codeIndented") ? void 0 : 4);
}

// node_modules/micromark-util-classify-character/index.js
function classifyCharacter(code) {
  if (code === null || markdownLineEndingOrSpace(code) || unicodeWhitespace(code)) {
    return 1;
  }
  if (unicodePunctuation(code)) {
    return 2;
  }
}

// node_modules/micromark-util-resolve-all/index.js
function resolveAll(constructs2, events, context) {
  const called = [];
  let index = -1;
  while (++index < constructs2.length) {
    const resolve = constructs2[index].resolveAll;
    if (resolve && !called.includes(resolve)) {
      events = resolve(events, context);
      called.push(resolve);
    }
  }
  return events;
}

// node_modules/micromark-core-commonmark/lib/attention.js
var attention = {
  name: "attention",
  resolveAll: resolveAllAttention,
  tokenize: tokenizeAttention
};
function resolveAllAttention(events, context) {
  let index = -1;
  let nextEvents;
  while (++index < events.length) {
    if (events[index][0] === "enter" && events[index][1].type === "attentionSequence" && events[index][1]._close) {
      let open = index;
      while (open--) {
        if (events[open][0] === "exit" && events[open][1].type === "attentionSequence" && events[open][1]._open && // If the markers are the same:
        context.sliceSerialize(events[open][1]).charCodeAt(0) === context.sliceSerialize(events[index][1]).charCodeAt(0)) {
          if ((events[open][1]._close || events[index][1]._open) && (events[index][1].end.offset - events[index][1].start.offset) % 3 && !((events[open][1].end.offset - events[open][1].start.offset + events[index][1].end.offset - events[index][1].start.offset) % 3)) {
            continue;
          }
          const use = events[open][1].end.offset - events[open][1].start.offset > 1 && events[index][1].end.offset - events[index][1].start.offset > 1 ? 2 : 1;
          const start = {
            ...events[open][1].end
          };
          const end = {
            ...events[index][1].start
          };
          movePoint(start, -use);
          movePoint(end, use);
          const openingSequence = {
            type: use > 1 ? "strongSequence" : "emphasisSequence",
            start,
            end: {
              ...events[open][1].end
            }
          };
          const closingSequence = {
            type: use > 1 ? "strongSequence" : "emphasisSequence",
            start: {
              ...events[index][1].start
            },
            end
          };
          const text3 = {
            type: use > 1 ? "strongText" : "emphasisText",
            start: {
              ...events[open][1].end
            },
            end: {
              ...events[index][1].start
            }
          };
          const group = {
            type: use > 1 ? "strong" : "emphasis",
            start: {
              ...openingSequence.start
            },
            end: {
              ...closingSequence.end
            }
          };
          events[open][1].end = {
            ...openingSequence.start
          };
          events[index][1].start = {
            ...closingSequence.end
          };
          nextEvents = [];
          if (events[open][1].end.offset - events[open][1].start.offset) {
            nextEvents = push(nextEvents, [["enter", events[open][1], context], ["exit", events[open][1], context]]);
          }
          nextEvents = push(nextEvents, [["enter", group, context], ["enter", openingSequence, context], ["exit", openingSequence, context], ["enter", text3, context]]);
          nextEvents = push(nextEvents, resolveAll(context.parser.constructs.insideSpan.null, events.slice(open + 1, index), context));
          nextEvents = push(nextEvents, [["exit", text3, context], ["enter", closingSequence, context], ["exit", closingSequence, context], ["exit", group, context]]);
          let offset = 0;
          if (events[index][1].end.offset - events[index][1].start.offset) {
            offset = 2;
            nextEvents = push(nextEvents, [["enter", events[index][1], context], ["exit", events[index][1], context]]);
          }
          splice(events, open - 1, index - open + 3, nextEvents);
          index = open + nextEvents.length - offset - 2;
          break;
        }
      }
    }
  }
  index = -1;
  while (++index < events.length) {
    if (events[index][1].type === "attentionSequence") {
      events[index][1].type = "data";
    }
  }
  return events;
}
function tokenizeAttention(effects, ok) {
  const attentionMarkers2 = this.parser.constructs.attentionMarkers.null;
  const previous2 = this.previous;
  const before = classifyCharacter(previous2);
  let marker;
  return start;
  function start(code) {
    marker = code;
    effects.enter("attentionSequence");
    return inside(code);
  }
  function inside(code) {
    if (code === marker) {
      effects.consume(code);
      return inside;
    }
    const token = effects.exit("attentionSequence");
    const after = classifyCharacter(code);
    const open = !after || after === 2 && before || attentionMarkers2.includes(code) && code !== 42 && code !== 95;
    const close = !before || before === 2 && after || attentionMarkers2.includes(previous2) && previous2 !== 42 && previous2 !== 95;
    token._open = Boolean(marker === 42 ? open : open && (before || !close));
    token._close = Boolean(marker === 42 ? close : close && (after || !open));
    return ok(code);
  }
}
function movePoint(point, offset) {
  point.column += offset;
  point.offset += offset;
  point._bufferIndex += offset;
}

// node_modules/micromark-core-commonmark/lib/autolink.js
var autolink = {
  name: "autolink",
  tokenize: tokenizeAutolink
};
function tokenizeAutolink(effects, ok, nok) {
  let size = 0;
  return start;
  function start(code) {
    effects.enter("autolink");
    effects.enter("autolinkMarker");
    effects.consume(code);
    effects.exit("autolinkMarker");
    effects.enter("autolinkProtocol");
    return open;
  }
  function open(code) {
    if (asciiAlpha(code)) {
      effects.consume(code);
      return schemeOrEmailAtext;
    }
    if (code === 64) {
      return nok(code);
    }
    return emailAtext(code);
  }
  function schemeOrEmailAtext(code) {
    if (code === 43 || code === 45 || code === 46 || asciiAlphanumeric(code)) {
      size = 1;
      return schemeInsideOrEmailAtext(code);
    }
    return emailAtext(code);
  }
  function schemeInsideOrEmailAtext(code) {
    if (code === 58) {
      effects.consume(code);
      size = 0;
      return urlInside;
    }
    if ((code === 43 || code === 45 || code === 46 || asciiAlphanumeric(code)) && size++ < 32) {
      effects.consume(code);
      return schemeInsideOrEmailAtext;
    }
    size = 0;
    return emailAtext(code);
  }
  function urlInside(code) {
    if (code === 62) {
      effects.exit("autolinkProtocol");
      effects.enter("autolinkMarker");
      effects.consume(code);
      effects.exit("autolinkMarker");
      effects.exit("autolink");
      return ok;
    }
    if (code === null || code === 32 || code === 60 || asciiControl(code)) {
      return nok(code);
    }
    effects.consume(code);
    return urlInside;
  }
  function emailAtext(code) {
    if (code === 64) {
      effects.consume(code);
      return emailAtSignOrDot;
    }
    if (asciiAtext(code)) {
      effects.consume(code);
      return emailAtext;
    }
    return nok(code);
  }
  function emailAtSignOrDot(code) {
    return asciiAlphanumeric(code) ? emailLabel(code) : nok(code);
  }
  function emailLabel(code) {
    if (code === 46) {
      effects.consume(code);
      size = 0;
      return emailAtSignOrDot;
    }
    if (code === 62) {
      effects.exit("autolinkProtocol").type = "autolinkEmail";
      effects.enter("autolinkMarker");
      effects.consume(code);
      effects.exit("autolinkMarker");
      effects.exit("autolink");
      return ok;
    }
    return emailValue(code);
  }
  function emailValue(code) {
    if ((code === 45 || asciiAlphanumeric(code)) && size++ < 63) {
      const next = code === 45 ? emailValue : emailLabel;
      effects.consume(code);
      return next;
    }
    return nok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/blank-line.js
var blankLine = {
  partial: true,
  tokenize: tokenizeBlankLine
};
function tokenizeBlankLine(effects, ok, nok) {
  return start;
  function start(code) {
    return markdownSpace(code) ? factorySpace(effects, after, "linePrefix")(code) : after(code);
  }
  function after(code) {
    return code === null || markdownLineEnding(code) ? ok(code) : nok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/block-quote.js
var blockQuote = {
  continuation: {
    tokenize: tokenizeBlockQuoteContinuation
  },
  exit,
  name: "blockQuote",
  tokenize: tokenizeBlockQuoteStart
};
function tokenizeBlockQuoteStart(effects, ok, nok) {
  const self = this;
  return start;
  function start(code) {
    if (code === 62) {
      const state = self.containerState;
      if (!state.open) {
        effects.enter("blockQuote", {
          _container: true
        });
        state.open = true;
      }
      effects.enter("blockQuotePrefix");
      effects.enter("blockQuoteMarker");
      effects.consume(code);
      effects.exit("blockQuoteMarker");
      return after;
    }
    return nok(code);
  }
  function after(code) {
    if (markdownSpace(code)) {
      effects.enter("blockQuotePrefixWhitespace");
      effects.consume(code);
      effects.exit("blockQuotePrefixWhitespace");
      effects.exit("blockQuotePrefix");
      return ok;
    }
    effects.exit("blockQuotePrefix");
    return ok(code);
  }
}
function tokenizeBlockQuoteContinuation(effects, ok, nok) {
  const self = this;
  return contStart;
  function contStart(code) {
    if (markdownSpace(code)) {
      return factorySpace(effects, contBefore, "linePrefix", self.parser.constructs.disable.null.includes("codeIndented") ? void 0 : 4)(code);
    }
    return contBefore(code);
  }
  function contBefore(code) {
    return effects.attempt(blockQuote, ok, nok)(code);
  }
}
function exit(effects) {
  effects.exit("blockQuote");
}

// node_modules/micromark-core-commonmark/lib/character-escape.js
var characterEscape = {
  name: "characterEscape",
  tokenize: tokenizeCharacterEscape
};
function tokenizeCharacterEscape(effects, ok, nok) {
  return start;
  function start(code) {
    effects.enter("characterEscape");
    effects.enter("escapeMarker");
    effects.consume(code);
    effects.exit("escapeMarker");
    return inside;
  }
  function inside(code) {
    if (asciiPunctuation(code)) {
      effects.enter("characterEscapeValue");
      effects.consume(code);
      effects.exit("characterEscapeValue");
      effects.exit("characterEscape");
      return ok;
    }
    return nok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/character-reference.js
var characterReference = {
  name: "characterReference",
  tokenize: tokenizeCharacterReference
};
function tokenizeCharacterReference(effects, ok, nok) {
  const self = this;
  let size = 0;
  let max;
  let test;
  return start;
  function start(code) {
    effects.enter("characterReference");
    effects.enter("characterReferenceMarker");
    effects.consume(code);
    effects.exit("characterReferenceMarker");
    return open;
  }
  function open(code) {
    if (code === 35) {
      effects.enter("characterReferenceMarkerNumeric");
      effects.consume(code);
      effects.exit("characterReferenceMarkerNumeric");
      return numeric;
    }
    effects.enter("characterReferenceValue");
    max = 31;
    test = asciiAlphanumeric;
    return value(code);
  }
  function numeric(code) {
    if (code === 88 || code === 120) {
      effects.enter("characterReferenceMarkerHexadecimal");
      effects.consume(code);
      effects.exit("characterReferenceMarkerHexadecimal");
      effects.enter("characterReferenceValue");
      max = 6;
      test = asciiHexDigit;
      return value;
    }
    effects.enter("characterReferenceValue");
    max = 7;
    test = asciiDigit;
    return value(code);
  }
  function value(code) {
    if (code === 59 && size) {
      const token = effects.exit("characterReferenceValue");
      if (test === asciiAlphanumeric && !decodeNamedCharacterReference(self.sliceSerialize(token))) {
        return nok(code);
      }
      effects.enter("characterReferenceMarker");
      effects.consume(code);
      effects.exit("characterReferenceMarker");
      effects.exit("characterReference");
      return ok;
    }
    if (test(code) && size++ < max) {
      effects.consume(code);
      return value;
    }
    return nok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/partial-non-lazy-continuation.js
var nonLazyContinuation = {
  partial: true,
  tokenize: tokenizeNonLazyContinuation
};
function tokenizeNonLazyContinuation(effects, ok, nok) {
  const self = this;
  return start;
  function start(code) {
    if (code === null) {
      return nok(code);
    }
    effects.enter("lineEnding");
    effects.consume(code);
    effects.exit("lineEnding");
    return after;
  }
  function after(code) {
    return self.parser.lazy[self.now().line] ? nok(code) : ok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/code-fenced.js
var codeFenced = {
  concrete: true,
  name: "codeFenced",
  tokenize: tokenizeCodeFenced
};
function tokenizeCodeFenced(effects, ok, nok) {
  const self = this;
  const closeStart = {
    partial: true,
    tokenize: tokenizeCloseStart
  };
  let initialPrefix = 0;
  let sizeOpen = 0;
  let marker;
  return start;
  function start(code) {
    return beforeSequenceOpen(code);
  }
  function beforeSequenceOpen(code) {
    const tail = self.events[self.events.length - 1];
    initialPrefix = tail && tail[1].type === "linePrefix" ? tail[2].sliceSerialize(tail[1], true).length : 0;
    marker = code;
    effects.enter("codeFenced");
    effects.enter("codeFencedFence");
    effects.enter("codeFencedFenceSequence");
    return sequenceOpen(code);
  }
  function sequenceOpen(code) {
    if (code === marker) {
      sizeOpen++;
      effects.consume(code);
      return sequenceOpen;
    }
    if (sizeOpen < 3) {
      return nok(code);
    }
    effects.exit("codeFencedFenceSequence");
    return markdownSpace(code) ? factorySpace(effects, infoBefore, "whitespace")(code) : infoBefore(code);
  }
  function infoBefore(code) {
    if (code === null || markdownLineEnding(code)) {
      effects.exit("codeFencedFence");
      return self.interrupt ? ok(code) : effects.check(nonLazyContinuation, atNonLazyBreak, after)(code);
    }
    effects.enter("codeFencedFenceInfo");
    effects.enter("chunkString", {
      contentType: "string"
    });
    return info(code);
  }
  function info(code) {
    if (code === null || markdownLineEnding(code)) {
      effects.exit("chunkString");
      effects.exit("codeFencedFenceInfo");
      return infoBefore(code);
    }
    if (markdownSpace(code)) {
      effects.exit("chunkString");
      effects.exit("codeFencedFenceInfo");
      return factorySpace(effects, metaBefore, "whitespace")(code);
    }
    if (code === 96 && code === marker) {
      return nok(code);
    }
    effects.consume(code);
    return info;
  }
  function metaBefore(code) {
    if (code === null || markdownLineEnding(code)) {
      return infoBefore(code);
    }
    effects.enter("codeFencedFenceMeta");
    effects.enter("chunkString", {
      contentType: "string"
    });
    return meta(code);
  }
  function meta(code) {
    if (code === null || markdownLineEnding(code)) {
      effects.exit("chunkString");
      effects.exit("codeFencedFenceMeta");
      return infoBefore(code);
    }
    if (code === 96 && code === marker) {
      return nok(code);
    }
    effects.consume(code);
    return meta;
  }
  function atNonLazyBreak(code) {
    return effects.attempt(closeStart, after, contentBefore)(code);
  }
  function contentBefore(code) {
    effects.enter("lineEnding");
    effects.consume(code);
    effects.exit("lineEnding");
    return contentStart;
  }
  function contentStart(code) {
    return initialPrefix > 0 && markdownSpace(code) ? factorySpace(effects, beforeContentChunk, "linePrefix", initialPrefix + 1)(code) : beforeContentChunk(code);
  }
  function beforeContentChunk(code) {
    if (code === null || markdownLineEnding(code)) {
      return effects.check(nonLazyContinuation, atNonLazyBreak, after)(code);
    }
    effects.enter("codeFlowValue");
    return contentChunk(code);
  }
  function contentChunk(code) {
    if (code === null || markdownLineEnding(code)) {
      effects.exit("codeFlowValue");
      return beforeContentChunk(code);
    }
    effects.consume(code);
    return contentChunk;
  }
  function after(code) {
    effects.exit("codeFenced");
    return ok(code);
  }
  function tokenizeCloseStart(effects2, ok2, nok2) {
    let size = 0;
    return startBefore;
    function startBefore(code) {
      effects2.enter("lineEnding");
      effects2.consume(code);
      effects2.exit("lineEnding");
      return start2;
    }
    function start2(code) {
      effects2.enter("codeFencedFence");
      return markdownSpace(code) ? factorySpace(effects2, beforeSequenceClose, "linePrefix", self.parser.constructs.disable.null.includes("codeIndented") ? void 0 : 4)(code) : beforeSequenceClose(code);
    }
    function beforeSequenceClose(code) {
      if (code === marker) {
        effects2.enter("codeFencedFenceSequence");
        return sequenceClose(code);
      }
      return nok2(code);
    }
    function sequenceClose(code) {
      if (code === marker) {
        size++;
        effects2.consume(code);
        return sequenceClose;
      }
      if (size >= sizeOpen) {
        effects2.exit("codeFencedFenceSequence");
        return markdownSpace(code) ? factorySpace(effects2, sequenceCloseAfter, "whitespace")(code) : sequenceCloseAfter(code);
      }
      return nok2(code);
    }
    function sequenceCloseAfter(code) {
      if (code === null || markdownLineEnding(code)) {
        effects2.exit("codeFencedFence");
        return ok2(code);
      }
      return nok2(code);
    }
  }
}

// node_modules/micromark-core-commonmark/lib/code-indented.js
var codeIndented = {
  name: "codeIndented",
  tokenize: tokenizeCodeIndented
};
var furtherStart = {
  partial: true,
  tokenize: tokenizeFurtherStart
};
function tokenizeCodeIndented(effects, ok, nok) {
  return start;
  function start(code) {
    effects.enter("codeIndented");
    return factorySpaceMinMax(effects, atBreak, nok, "linePrefix", 4, 4)(code);
  }
  function atBreak(code) {
    if (code === null) {
      return after(code);
    }
    if (markdownLineEnding(code)) {
      return effects.attempt(furtherStart, atBreak, after)(code);
    }
    effects.enter("codeFlowValue");
    return inside(code);
  }
  function inside(code) {
    if (code === null || markdownLineEnding(code)) {
      effects.exit("codeFlowValue");
      return atBreak(code);
    }
    effects.consume(code);
    return inside;
  }
  function after(code) {
    effects.exit("codeIndented");
    return ok(code);
  }
}
function tokenizeFurtherStart(effects, ok, nok) {
  const self = this;
  return furtherStart2;
  function furtherStart2(code) {
    if (self.parser.lazy[self.now().line]) {
      return nok(code);
    }
    if (markdownLineEnding(code)) {
      effects.enter("lineEnding");
      effects.consume(code);
      effects.exit("lineEnding");
      return furtherStart2;
    }
    return factorySpaceMinMax(effects, ok, onNotEnoughPrefix, "linePrefix", 4, 4)(code);
  }
  function onNotEnoughPrefix(code) {
    return markdownLineEnding(code) ? furtherStart2(code) : nok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/code-text.js
var codeText = {
  name: "codeText",
  previous,
  resolve: resolveCodeText,
  tokenize: tokenizeCodeText
};
function resolveCodeText(events) {
  let tailExitIndex = events.length - 4;
  let headEnterIndex = 3;
  let index;
  let enter;
  if ((events[headEnterIndex][1].type === "lineEnding" || events[headEnterIndex][1].type === "space") && (events[tailExitIndex][1].type === "lineEnding" || events[tailExitIndex][1].type === "space")) {
    index = headEnterIndex;
    while (++index < tailExitIndex) {
      if (events[index][1].type === "codeTextData") {
        events[headEnterIndex][1].type = "codeTextPadding";
        events[tailExitIndex][1].type = "codeTextPadding";
        headEnterIndex += 2;
        tailExitIndex -= 2;
        break;
      }
    }
  }
  index = headEnterIndex - 1;
  tailExitIndex++;
  while (++index <= tailExitIndex) {
    if (enter === void 0) {
      if (index !== tailExitIndex && events[index][1].type !== "lineEnding") {
        enter = index;
      }
    } else if (index === tailExitIndex || events[index][1].type === "lineEnding") {
      events[enter][1].type = "codeTextData";
      if (index !== enter + 2) {
        events[enter][1].end = events[index - 1][1].end;
        events.splice(enter + 2, index - enter - 2);
        tailExitIndex -= index - enter - 2;
        index = enter + 2;
      }
      enter = void 0;
    }
  }
  return events;
}
function previous(code) {
  return code !== 96 || this.events[this.events.length - 1][1].type === "characterEscape";
}
function tokenizeCodeText(effects, ok, nok) {
  const self = this;
  let sizeOpen = 0;
  let size;
  let token;
  return start;
  function start(code) {
    effects.enter("codeText");
    effects.enter("codeTextSequence");
    return sequenceOpen(code);
  }
  function sequenceOpen(code) {
    if (code === 96) {
      effects.consume(code);
      sizeOpen++;
      return sequenceOpen;
    }
    effects.exit("codeTextSequence");
    return between(code);
  }
  function between(code) {
    if (code === null) {
      return nok(code);
    }
    if (code === 32) {
      effects.enter("space");
      effects.consume(code);
      effects.exit("space");
      return between;
    }
    if (code === 96) {
      token = effects.enter("codeTextSequence");
      size = 0;
      return sequenceClose(code);
    }
    if (markdownLineEnding(code)) {
      effects.enter("lineEnding");
      effects.consume(code);
      effects.exit("lineEnding");
      return between;
    }
    effects.enter("codeTextData");
    return data(code);
  }
  function data(code) {
    if (code === null || code === 32 || code === 96 || markdownLineEnding(code)) {
      effects.exit("codeTextData");
      return between(code);
    }
    effects.consume(code);
    return data;
  }
  function sequenceClose(code) {
    if (code === 96) {
      effects.consume(code);
      size++;
      return sequenceClose;
    }
    if (size === sizeOpen) {
      effects.exit("codeTextSequence");
      effects.exit("codeText");
      return ok(code);
    }
    token.type = "codeTextData";
    return data(code);
  }
}

// node_modules/micromark-util-subtokenize/lib/splice-buffer.js
var SpliceBuffer = class {
  /**
   * @param {ReadonlyArray<T> | null | undefined} [initial]
   *   Initial items (optional).
   * @returns
   *   Splice buffer.
   */
  constructor(initial) {
    this.left = initial ? [...initial] : [];
    this.right = [];
  }
  /**
   * Array access;
   * does not move the cursor.
   *
   * @param {number} index
   *   Index.
   * @return {T}
   *   Item.
   */
  get(index) {
    if (index < 0 || index >= this.left.length + this.right.length) {
      throw new RangeError("Cannot access index `" + index + "` in a splice buffer of size `" + (this.left.length + this.right.length) + "`");
    }
    if (index < this.left.length) return this.left[index];
    return this.right[this.right.length - index + this.left.length - 1];
  }
  /**
   * The length of the splice buffer, one greater than the largest index in the
   * array.
   */
  get length() {
    return this.left.length + this.right.length;
  }
  /**
   * Remove and return `list[0]`;
   * moves the cursor to `0`.
   *
   * @returns {T | undefined}
   *   Item, optional.
   */
  shift() {
    this.setCursor(0);
    return this.right.pop();
  }
  /**
   * Slice the buffer to get an array;
   * does not move the cursor.
   *
   * @param {number} start
   *   Start.
   * @param {number | null | undefined} [end]
   *   End (optional).
   * @returns {Array<T>}
   *   Array of items.
   */
  slice(start, end) {
    const stop = end === null || end === void 0 ? Number.POSITIVE_INFINITY : end;
    if (stop < this.left.length) {
      return this.left.slice(start, stop);
    }
    if (start > this.left.length) {
      return this.right.slice(this.right.length - stop + this.left.length, this.right.length - start + this.left.length).reverse();
    }
    return this.left.slice(start).concat(this.right.slice(this.right.length - stop + this.left.length).reverse());
  }
  /**
   * Mimics the behavior of Array.prototype.splice() except for the change of
   * interface necessary to avoid segfaults when patching in very large arrays.
   *
   * This operation moves cursor is moved to `start` and results in the cursor
   * placed after any inserted items.
   *
   * @param {number} start
   *   Start;
   *   zero-based index at which to start changing the array;
   *   negative numbers count backwards from the end of the array and values
   *   that are out-of bounds are clamped to the appropriate end of the array.
   * @param {number | null | undefined} [deleteCount=0]
   *   Delete count (default: `0`);
   *   maximum number of elements to delete, starting from start.
   * @param {Array<T> | null | undefined} [items=[]]
   *   Items to include in place of the deleted items (default: `[]`).
   * @return {Array<T>}
   *   Any removed items.
   */
  splice(start, deleteCount, items) {
    const count = deleteCount || 0;
    this.setCursor(Math.trunc(start));
    const removed = this.right.splice(this.right.length - count, Number.POSITIVE_INFINITY);
    if (items) chunkedPush(this.left, items);
    return removed.reverse();
  }
  /**
   * Remove and return the highest-numbered item in the array, so
   * `list[list.length - 1]`;
   * Moves the cursor to `length`.
   *
   * @returns {T | undefined}
   *   Item, optional.
   */
  pop() {
    this.setCursor(Number.POSITIVE_INFINITY);
    return this.left.pop();
  }
  /**
   * Inserts a single item to the high-numbered side of the array;
   * moves the cursor to `length`.
   *
   * @param {T} item
   *   Item.
   * @returns {undefined}
   *   Nothing.
   */
  push(item) {
    this.setCursor(Number.POSITIVE_INFINITY);
    this.left.push(item);
  }
  /**
   * Inserts many items to the high-numbered side of the array.
   * Moves the cursor to `length`.
   *
   * @param {Array<T>} items
   *   Items.
   * @returns {undefined}
   *   Nothing.
   */
  pushMany(items) {
    this.setCursor(Number.POSITIVE_INFINITY);
    chunkedPush(this.left, items);
  }
  /**
   * Inserts a single item to the low-numbered side of the array;
   * Moves the cursor to `0`.
   *
   * @param {T} item
   *   Item.
   * @returns {undefined}
   *   Nothing.
   */
  unshift(item) {
    this.setCursor(0);
    this.right.push(item);
  }
  /**
   * Inserts many items to the low-numbered side of the array;
   * moves the cursor to `0`.
   *
   * @param {Array<T>} items
   *   Items.
   * @returns {undefined}
   *   Nothing.
   */
  unshiftMany(items) {
    this.setCursor(0);
    chunkedPush(this.right, items.reverse());
  }
  /**
   * Move the cursor to a specific position in the array. Requires
   * time proportional to the distance moved.
   *
   * If `n < 0`, the cursor will end up at the beginning.
   * If `n > length`, the cursor will end up at the end.
   *
   * @param {number} n
   *   Position.
   * @return {undefined}
   *   Nothing.
   */
  setCursor(n2) {
    if (n2 === this.left.length || n2 > this.left.length && this.right.length === 0 || n2 < 0 && this.left.length === 0) return;
    if (n2 < this.left.length) {
      const removed = this.left.splice(n2, Number.POSITIVE_INFINITY);
      chunkedPush(this.right, removed.reverse());
    } else {
      const removed = this.right.splice(this.left.length + this.right.length - n2, Number.POSITIVE_INFINITY);
      chunkedPush(this.left, removed.reverse());
    }
  }
};
function chunkedPush(list2, right) {
  let chunkStart = 0;
  if (right.length < 1e4) {
    list2.push(...right);
  } else {
    while (chunkStart < right.length) {
      list2.push(...right.slice(chunkStart, chunkStart + 1e4));
      chunkStart += 1e4;
    }
  }
}

// node_modules/micromark-util-subtokenize/index.js
function subtokenize(eventsArray) {
  const jumps = {};
  let index = -1;
  let event;
  let lineIndex;
  let otherIndex;
  let otherEvent;
  let parameters;
  let subevents;
  let more;
  const events = new SpliceBuffer(eventsArray);
  while (++index < events.length) {
    while (index in jumps) {
      index = jumps[index];
    }
    event = events.get(index);
    if (index && event[1].type === "chunkFlow" && events.get(index - 1)[1].type === "listItemPrefix") {
      subevents = event[1]._tokenizer.events;
      otherIndex = 0;
      if (otherIndex < subevents.length && subevents[otherIndex][1].type === "lineEndingBlank") {
        otherIndex += 2;
      }
      if (otherIndex < subevents.length && subevents[otherIndex][1].type === "content") {
        while (++otherIndex < subevents.length) {
          if (subevents[otherIndex][1].type === "content") {
            break;
          }
          if (subevents[otherIndex][1].type === "chunkText") {
            subevents[otherIndex][1]._isInFirstContentOfListItem = true;
            otherIndex++;
          }
        }
      }
    }
    if (event[0] === "enter") {
      if (event[1].contentType) {
        Object.assign(jumps, subcontent(events, index));
        index = jumps[index];
        more = true;
      }
    } else if (event[1]._container) {
      otherIndex = index;
      lineIndex = void 0;
      while (otherIndex--) {
        otherEvent = events.get(otherIndex);
        if (otherEvent[1].type === "lineEnding" || otherEvent[1].type === "lineEndingBlank") {
          if (otherEvent[0] === "enter") {
            if (lineIndex) {
              events.get(lineIndex)[1].type = "lineEndingBlank";
            }
            otherEvent[1].type = "lineEnding";
            lineIndex = otherIndex;
          }
        } else if (otherEvent[1].type === "linePrefix" || otherEvent[1].type === "listItemIndent") {
        } else {
          break;
        }
      }
      if (lineIndex) {
        event[1].end = {
          ...events.get(lineIndex)[1].start
        };
        parameters = events.slice(lineIndex, index);
        parameters.unshift(event);
        events.splice(lineIndex, index - lineIndex + 1, parameters);
      }
    }
  }
  splice(eventsArray, 0, Number.POSITIVE_INFINITY, events.slice(0));
  return !more;
}
function subcontent(events, eventIndex) {
  const token = events.get(eventIndex)[1];
  const context = events.get(eventIndex)[2];
  let startPosition = eventIndex - 1;
  const startPositions = [];
  let tokenizer = token._tokenizer;
  if (!tokenizer) {
    tokenizer = context.parser[token.contentType](token.start);
    if (token._contentTypeTextTrailing) {
      tokenizer._contentTypeTextTrailing = true;
    }
  }
  const childEvents = tokenizer.events;
  const jumps = [];
  const gaps = {};
  let stream;
  let previous2;
  let index = -1;
  let current2 = token;
  let adjust = 0;
  let start = 0;
  const breaks = [start];
  while (current2) {
    while (events.get(++startPosition)[1] !== current2) {
    }
    startPositions.push(startPosition);
    if (!current2._tokenizer) {
      stream = context.sliceStream(current2);
      if (!current2.next) {
        stream.push(null);
      }
      if (previous2) {
        tokenizer.defineSkip(current2.start);
      }
      if (current2._isInFirstContentOfListItem) {
        tokenizer._gfmTasklistFirstContentOfListItem = true;
      }
      tokenizer.write(stream);
      if (current2._isInFirstContentOfListItem) {
        tokenizer._gfmTasklistFirstContentOfListItem = void 0;
      }
    }
    previous2 = current2;
    current2 = current2.next;
  }
  current2 = token;
  while (++index < childEvents.length) {
    if (
      // Find a void token that includes a break.
      childEvents[index][0] === "exit" && childEvents[index - 1][0] === "enter" && childEvents[index][1].type === childEvents[index - 1][1].type && childEvents[index][1].start.line !== childEvents[index][1].end.line
    ) {
      start = index + 1;
      breaks.push(start);
      current2._tokenizer = void 0;
      current2.previous = void 0;
      current2 = current2.next;
    }
  }
  tokenizer.events = [];
  if (current2) {
    current2._tokenizer = void 0;
    current2.previous = void 0;
  } else {
    breaks.pop();
  }
  index = breaks.length;
  while (index--) {
    const slice = childEvents.slice(breaks[index], breaks[index + 1]);
    const start2 = startPositions.pop();
    jumps.push([start2, start2 + slice.length - 1]);
    events.splice(start2, 2, slice);
  }
  jumps.reverse();
  index = -1;
  while (++index < jumps.length) {
    gaps[adjust + jumps[index][0]] = adjust + jumps[index][1];
    adjust += jumps[index][1] - jumps[index][0] - 1;
  }
  return gaps;
}

// node_modules/micromark-core-commonmark/lib/content.js
var content2 = {
  resolve: resolveContent,
  tokenize: tokenizeContent
};
var continuationConstruct = {
  partial: true,
  tokenize: tokenizeContinuation
};
function resolveContent(events) {
  subtokenize(events);
  return events;
}
function tokenizeContent(effects, ok) {
  let previous2;
  return chunkStart;
  function chunkStart(code) {
    effects.enter("content");
    previous2 = effects.enter("chunkContent", {
      contentType: "content"
    });
    return chunkInside(code);
  }
  function chunkInside(code) {
    if (code === null) {
      return contentEnd(code);
    }
    if (markdownLineEnding(code)) {
      return effects.check(continuationConstruct, contentContinue, contentEnd)(code);
    }
    effects.consume(code);
    return chunkInside;
  }
  function contentEnd(code) {
    effects.exit("chunkContent");
    effects.exit("content");
    return ok(code);
  }
  function contentContinue(code) {
    effects.consume(code);
    effects.exit("chunkContent");
    previous2.next = effects.enter("chunkContent", {
      contentType: "content",
      previous: previous2
    });
    previous2 = previous2.next;
    return chunkInside;
  }
}
function tokenizeContinuation(effects, ok, nok) {
  const self = this;
  return startLookahead;
  function startLookahead(code) {
    effects.exit("chunkContent");
    effects.enter("lineEnding");
    effects.consume(code);
    effects.exit("lineEnding");
    return factorySpace(effects, prefixed, "linePrefix");
  }
  function prefixed(code) {
    if (code === null || markdownLineEnding(code)) {
      return nok(code);
    }
    const tail = self.events[self.events.length - 1];
    if (!self.parser.constructs.disable.null.includes("codeIndented") && tail && tail[1].type === "linePrefix" && tail[2].sliceSerialize(tail[1], true).length >= 4) {
      return ok(code);
    }
    return effects.interrupt(self.parser.constructs.flow, nok, ok)(code);
  }
}

// node_modules/micromark-factory-destination/index.js
function factoryDestination(effects, ok, nok, type, literalType, literalMarkerType, rawType, stringType, max) {
  const limit = max || Number.POSITIVE_INFINITY;
  let balance = 0;
  return start;
  function start(code) {
    if (code === 60) {
      effects.enter(type);
      effects.enter(literalType);
      effects.enter(literalMarkerType);
      effects.consume(code);
      effects.exit(literalMarkerType);
      return enclosedBefore;
    }
    if (code === null || code === 32 || code === 41 || asciiControl(code)) {
      return nok(code);
    }
    effects.enter(type);
    effects.enter(rawType);
    effects.enter(stringType);
    effects.enter("chunkString", {
      contentType: "string"
    });
    return raw(code);
  }
  function enclosedBefore(code) {
    if (code === 62) {
      effects.enter(literalMarkerType);
      effects.consume(code);
      effects.exit(literalMarkerType);
      effects.exit(literalType);
      effects.exit(type);
      return ok;
    }
    effects.enter(stringType);
    effects.enter("chunkString", {
      contentType: "string"
    });
    return enclosed(code);
  }
  function enclosed(code) {
    if (code === 62) {
      effects.exit("chunkString");
      effects.exit(stringType);
      return enclosedBefore(code);
    }
    if (code === null || code === 60 || markdownLineEnding(code)) {
      return nok(code);
    }
    effects.consume(code);
    return code === 92 ? enclosedEscape : enclosed;
  }
  function enclosedEscape(code) {
    if (code === 60 || code === 62 || code === 92) {
      effects.consume(code);
      return enclosed;
    }
    return enclosed(code);
  }
  function raw(code) {
    if (!balance && (code === null || code === 41 || markdownLineEndingOrSpace(code))) {
      effects.exit("chunkString");
      effects.exit(stringType);
      effects.exit(rawType);
      effects.exit(type);
      return ok(code);
    }
    if (balance < limit && code === 40) {
      effects.consume(code);
      balance++;
      return raw;
    }
    if (code === 41) {
      effects.consume(code);
      balance--;
      return raw;
    }
    if (code === null || code === 32 || code === 40 || asciiControl(code)) {
      return nok(code);
    }
    effects.consume(code);
    return code === 92 ? rawEscape : raw;
  }
  function rawEscape(code) {
    if (code === 40 || code === 41 || code === 92) {
      effects.consume(code);
      return raw;
    }
    return raw(code);
  }
}

// node_modules/micromark-factory-label/index.js
function factoryLabel(effects, ok, nok, type, markerType, stringType) {
  const self = this;
  let size = 0;
  let seen;
  return start;
  function start(code) {
    effects.enter(type);
    effects.enter(markerType);
    effects.consume(code);
    effects.exit(markerType);
    effects.enter(stringType);
    return atBreak;
  }
  function atBreak(code) {
    if (size > 999 || code === null || code === 91 || code === 93 && !seen || // To do: remove in the future once we’ve switched from
    // `micromark-extension-footnote` to `micromark-extension-gfm-footnote`,
    // which doesn’t need this.
    // Hidden footnotes hook.
    /* c8 ignore next 3 */
    code === 94 && !size && "_hiddenFootnoteSupport" in self.parser.constructs) {
      return nok(code);
    }
    if (code === 93) {
      effects.exit(stringType);
      effects.enter(markerType);
      effects.consume(code);
      effects.exit(markerType);
      effects.exit(type);
      return ok;
    }
    if (markdownLineEnding(code)) {
      effects.enter("lineEnding");
      effects.consume(code);
      effects.exit("lineEnding");
      return atBreak;
    }
    effects.enter("chunkString", {
      contentType: "string"
    });
    return labelInside(code);
  }
  function labelInside(code) {
    if (code === null || code === 91 || code === 93 || markdownLineEnding(code) || size++ > 999) {
      effects.exit("chunkString");
      return atBreak(code);
    }
    effects.consume(code);
    if (!seen) seen = !markdownSpace(code);
    return code === 92 ? labelEscape : labelInside;
  }
  function labelEscape(code) {
    if (code === 91 || code === 92 || code === 93) {
      effects.consume(code);
      size++;
      return labelInside;
    }
    return labelInside(code);
  }
}

// node_modules/micromark-factory-title/index.js
function factoryTitle(effects, ok, nok, type, markerType, stringType) {
  let marker;
  return start;
  function start(code) {
    if (code === 34 || code === 39 || code === 40) {
      effects.enter(type);
      effects.enter(markerType);
      effects.consume(code);
      effects.exit(markerType);
      marker = code === 40 ? 41 : code;
      return begin;
    }
    return nok(code);
  }
  function begin(code) {
    if (code === marker) {
      effects.enter(markerType);
      effects.consume(code);
      effects.exit(markerType);
      effects.exit(type);
      return ok;
    }
    effects.enter(stringType);
    return atBreak(code);
  }
  function atBreak(code) {
    if (code === marker) {
      effects.exit(stringType);
      return begin(marker);
    }
    if (code === null) {
      return nok(code);
    }
    if (markdownLineEnding(code)) {
      effects.enter("lineEnding");
      effects.consume(code);
      effects.exit("lineEnding");
      return factorySpace(effects, atBreak, "linePrefix");
    }
    effects.enter("chunkString", {
      contentType: "string"
    });
    return inside(code);
  }
  function inside(code) {
    if (code === marker || code === null || markdownLineEnding(code)) {
      effects.exit("chunkString");
      return atBreak(code);
    }
    effects.consume(code);
    return code === 92 ? escape : inside;
  }
  function escape(code) {
    if (code === marker || code === 92) {
      effects.consume(code);
      return inside;
    }
    return inside(code);
  }
}

// node_modules/micromark-factory-whitespace/index.js
function factoryWhitespace(effects, ok) {
  let seen;
  return start;
  function start(code) {
    if (markdownLineEnding(code)) {
      effects.enter("lineEnding");
      effects.consume(code);
      effects.exit("lineEnding");
      seen = true;
      return start;
    }
    if (markdownSpace(code)) {
      return factorySpace(effects, start, seen ? "linePrefix" : "lineSuffix")(code);
    }
    return ok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/definition.js
var definition = {
  name: "definition",
  tokenize: tokenizeDefinition
};
var titleBefore = {
  partial: true,
  tokenize: tokenizeTitleBefore
};
function tokenizeDefinition(effects, ok, nok) {
  const self = this;
  let identifier;
  return start;
  function start(code) {
    effects.enter("definition");
    return before(code);
  }
  function before(code) {
    return factoryLabel.call(
      self,
      effects,
      labelAfter,
      // Note: we don’t need to reset the way `markdown-rs` does.
      nok,
      "definitionLabel",
      "definitionLabelMarker",
      "definitionLabelString"
    )(code);
  }
  function labelAfter(code) {
    identifier = normalizeIdentifier(self.sliceSerialize(self.events[self.events.length - 1][1]).slice(1, -1));
    if (code === 58) {
      effects.enter("definitionMarker");
      effects.consume(code);
      effects.exit("definitionMarker");
      return markerAfter;
    }
    return nok(code);
  }
  function markerAfter(code) {
    return markdownLineEndingOrSpace(code) ? factoryWhitespace(effects, destinationBefore)(code) : destinationBefore(code);
  }
  function destinationBefore(code) {
    return factoryDestination(
      effects,
      destinationAfter,
      // Note: we don’t need to reset the way `markdown-rs` does.
      nok,
      "definitionDestination",
      "definitionDestinationLiteral",
      "definitionDestinationLiteralMarker",
      "definitionDestinationRaw",
      "definitionDestinationString"
    )(code);
  }
  function destinationAfter(code) {
    return effects.attempt(titleBefore, after, after)(code);
  }
  function after(code) {
    return markdownSpace(code) ? factorySpace(effects, afterWhitespace, "whitespace")(code) : afterWhitespace(code);
  }
  function afterWhitespace(code) {
    if (code === null || markdownLineEnding(code)) {
      effects.exit("definition");
      self.parser.defined.push(identifier);
      return ok(code);
    }
    return nok(code);
  }
}
function tokenizeTitleBefore(effects, ok, nok) {
  return titleBefore2;
  function titleBefore2(code) {
    return markdownLineEndingOrSpace(code) ? factoryWhitespace(effects, beforeMarker)(code) : nok(code);
  }
  function beforeMarker(code) {
    return factoryTitle(effects, titleAfter, nok, "definitionTitle", "definitionTitleMarker", "definitionTitleString")(code);
  }
  function titleAfter(code) {
    return markdownSpace(code) ? factorySpace(effects, titleAfterOptionalWhitespace, "whitespace")(code) : titleAfterOptionalWhitespace(code);
  }
  function titleAfterOptionalWhitespace(code) {
    return code === null || markdownLineEnding(code) ? ok(code) : nok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/hard-break-escape.js
var hardBreakEscape = {
  name: "hardBreakEscape",
  tokenize: tokenizeHardBreakEscape
};
function tokenizeHardBreakEscape(effects, ok, nok) {
  return start;
  function start(code) {
    effects.enter("hardBreakEscape");
    effects.consume(code);
    return after;
  }
  function after(code) {
    if (markdownLineEnding(code)) {
      effects.exit("hardBreakEscape");
      return ok(code);
    }
    return nok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/heading-atx.js
var headingAtx = {
  name: "headingAtx",
  resolve: resolveHeadingAtx,
  tokenize: tokenizeHeadingAtx
};
function resolveHeadingAtx(events, context) {
  let contentEnd = events.length - 2;
  let contentStart = 3;
  if (events[contentStart][1].type === "whitespace") {
    contentStart += 2;
  }
  if (contentEnd - 2 > contentStart && events[contentEnd][1].type === "whitespace") {
    contentEnd -= 2;
  }
  if (events[contentEnd][1].type === "atxHeadingSequence" && (contentStart === contentEnd - 1 || contentEnd - 4 > contentStart && events[contentEnd - 2][1].type === "whitespace")) {
    contentEnd -= contentStart + 1 === contentEnd ? 2 : 4;
  }
  if (contentEnd > contentStart) {
    const content3 = {
      type: "atxHeadingText",
      start: events[contentStart][1].start,
      end: events[contentEnd][1].end
    };
    const text3 = {
      type: "chunkText",
      start: events[contentStart][1].start,
      end: events[contentEnd][1].end,
      contentType: "text"
    };
    splice(events, contentStart, contentEnd - contentStart + 1, [["enter", content3, context], ["enter", text3, context], ["exit", text3, context], ["exit", content3, context]]);
  }
  return events;
}
function tokenizeHeadingAtx(effects, ok, nok) {
  let size = 0;
  return start;
  function start(code) {
    effects.enter("atxHeading");
    return before(code);
  }
  function before(code) {
    effects.enter("atxHeadingSequence");
    return sequenceOpen(code);
  }
  function sequenceOpen(code) {
    if (code === 35 && size++ < 6) {
      effects.consume(code);
      return sequenceOpen;
    }
    if (code === null || markdownLineEndingOrSpace(code)) {
      effects.exit("atxHeadingSequence");
      return atBreak(code);
    }
    return nok(code);
  }
  function atBreak(code) {
    if (code === 35) {
      effects.enter("atxHeadingSequence");
      return sequenceFurther(code);
    }
    if (code === null || markdownLineEnding(code)) {
      effects.exit("atxHeading");
      return ok(code);
    }
    if (markdownSpace(code)) {
      return factorySpace(effects, atBreak, "whitespace")(code);
    }
    effects.enter("atxHeadingText");
    return data(code);
  }
  function sequenceFurther(code) {
    if (code === 35) {
      effects.consume(code);
      return sequenceFurther;
    }
    effects.exit("atxHeadingSequence");
    return atBreak(code);
  }
  function data(code) {
    if (code === null || code === 35 || markdownLineEndingOrSpace(code)) {
      effects.exit("atxHeadingText");
      return atBreak(code);
    }
    effects.consume(code);
    return data;
  }
}

// node_modules/micromark-util-html-tag-name/index.js
var htmlBlockNames = [
  "address",
  "article",
  "aside",
  "base",
  "basefont",
  "blockquote",
  "body",
  "caption",
  "center",
  "col",
  "colgroup",
  "dd",
  "details",
  "dialog",
  "dir",
  "div",
  "dl",
  "dt",
  "fieldset",
  "figcaption",
  "figure",
  "footer",
  "form",
  "frame",
  "frameset",
  "h1",
  "h2",
  "h3",
  "h4",
  "h5",
  "h6",
  "head",
  "header",
  "hr",
  "html",
  "iframe",
  "legend",
  "li",
  "link",
  "main",
  "menu",
  "menuitem",
  "nav",
  "noframes",
  "ol",
  "optgroup",
  "option",
  "p",
  "param",
  "search",
  "section",
  "summary",
  "table",
  "tbody",
  "td",
  "tfoot",
  "th",
  "thead",
  "title",
  "tr",
  "track",
  "ul"
];
var htmlRawNames = ["pre", "script", "style", "textarea"];

// node_modules/micromark-core-commonmark/lib/html-flow.js
var htmlFlow = {
  concrete: true,
  name: "htmlFlow",
  resolveTo: resolveToHtmlFlow,
  tokenize: tokenizeHtmlFlow
};
var blankLineBefore = {
  partial: true,
  tokenize: tokenizeBlankLineBefore
};
function resolveToHtmlFlow(events) {
  let index = events.length;
  while (index--) {
    if (events[index][0] === "enter" && events[index][1].type === "htmlFlow") {
      break;
    }
  }
  if (index > 1 && events[index - 2][1].type === "linePrefix") {
    events[index][1].start = events[index - 2][1].start;
    events[index + 1][1].start = events[index - 2][1].start;
    events.splice(index - 2, 2);
  }
  return events;
}
function tokenizeHtmlFlow(effects, ok, nok) {
  const self = this;
  let marker;
  let closingTag;
  let buffer;
  let index;
  let markerB;
  return start;
  function start(code) {
    return before(code);
  }
  function before(code) {
    effects.enter("htmlFlow");
    effects.enter("htmlFlowData");
    effects.consume(code);
    return open;
  }
  function open(code) {
    if (code === 33) {
      effects.consume(code);
      return declarationOpen;
    }
    if (code === 47) {
      effects.consume(code);
      closingTag = true;
      return tagCloseStart;
    }
    if (code === 63) {
      effects.consume(code);
      marker = 3;
      return self.interrupt ? ok : continuationDeclarationInside;
    }
    if (asciiAlpha(code)) {
      effects.consume(code);
      buffer = String.fromCharCode(code);
      return tagName;
    }
    return nok(code);
  }
  function declarationOpen(code) {
    if (code === 45) {
      effects.consume(code);
      marker = 2;
      return commentOpenInside;
    }
    if (code === 91) {
      effects.consume(code);
      marker = 5;
      index = 0;
      return cdataOpenInside;
    }
    if (asciiAlpha(code)) {
      effects.consume(code);
      marker = 4;
      return self.interrupt ? ok : continuationDeclarationInside;
    }
    return nok(code);
  }
  function commentOpenInside(code) {
    if (code === 45) {
      effects.consume(code);
      return self.interrupt ? ok : continuationDeclarationInside;
    }
    return nok(code);
  }
  function cdataOpenInside(code) {
    const value = "CDATA[";
    if (code === value.charCodeAt(index++)) {
      effects.consume(code);
      if (index === value.length) {
        return self.interrupt ? ok : continuation;
      }
      return cdataOpenInside;
    }
    return nok(code);
  }
  function tagCloseStart(code) {
    if (asciiAlpha(code)) {
      effects.consume(code);
      buffer = String.fromCharCode(code);
      return tagName;
    }
    return nok(code);
  }
  function tagName(code) {
    if (code === null || code === 47 || code === 62 || markdownLineEndingOrSpace(code)) {
      const slash = code === 47;
      const name = buffer.toLowerCase();
      if (!slash && !closingTag && htmlRawNames.includes(name)) {
        marker = 1;
        return self.interrupt ? ok(code) : continuation(code);
      }
      if (htmlBlockNames.includes(buffer.toLowerCase())) {
        marker = 6;
        if (slash) {
          effects.consume(code);
          return basicSelfClosing;
        }
        return self.interrupt ? ok(code) : continuation(code);
      }
      marker = 7;
      return self.interrupt && !self.parser.lazy[self.now().line] ? nok(code) : closingTag ? completeClosingTagAfter(code) : completeAttributeNameBefore(code);
    }
    if (code === 45 || asciiAlphanumeric(code)) {
      effects.consume(code);
      buffer += String.fromCharCode(code);
      return tagName;
    }
    return nok(code);
  }
  function basicSelfClosing(code) {
    if (code === 62) {
      effects.consume(code);
      return self.interrupt ? ok : continuation;
    }
    return nok(code);
  }
  function completeClosingTagAfter(code) {
    if (markdownSpace(code)) {
      effects.consume(code);
      return completeClosingTagAfter;
    }
    return completeEnd(code);
  }
  function completeAttributeNameBefore(code) {
    if (code === 47) {
      effects.consume(code);
      return completeEnd;
    }
    if (code === 58 || code === 95 || asciiAlpha(code)) {
      effects.consume(code);
      return completeAttributeName;
    }
    if (markdownSpace(code)) {
      effects.consume(code);
      return completeAttributeNameBefore;
    }
    return completeEnd(code);
  }
  function completeAttributeName(code) {
    if (code === 45 || code === 46 || code === 58 || code === 95 || asciiAlphanumeric(code)) {
      effects.consume(code);
      return completeAttributeName;
    }
    return completeAttributeNameAfter(code);
  }
  function completeAttributeNameAfter(code) {
    if (code === 61) {
      effects.consume(code);
      return completeAttributeValueBefore;
    }
    if (markdownSpace(code)) {
      effects.consume(code);
      return completeAttributeNameAfter;
    }
    return completeAttributeNameBefore(code);
  }
  function completeAttributeValueBefore(code) {
    if (code === null || code === 60 || code === 61 || code === 62 || code === 96) {
      return nok(code);
    }
    if (code === 34 || code === 39) {
      effects.consume(code);
      markerB = code;
      return completeAttributeValueQuoted;
    }
    if (markdownSpace(code)) {
      effects.consume(code);
      return completeAttributeValueBefore;
    }
    return completeAttributeValueUnquoted(code);
  }
  function completeAttributeValueQuoted(code) {
    if (code === markerB) {
      effects.consume(code);
      markerB = null;
      return completeAttributeValueQuotedAfter;
    }
    if (code === null || markdownLineEnding(code)) {
      return nok(code);
    }
    effects.consume(code);
    return completeAttributeValueQuoted;
  }
  function completeAttributeValueUnquoted(code) {
    if (code === null || code === 34 || code === 39 || code === 47 || code === 60 || code === 61 || code === 62 || code === 96 || markdownLineEndingOrSpace(code)) {
      return completeAttributeNameAfter(code);
    }
    effects.consume(code);
    return completeAttributeValueUnquoted;
  }
  function completeAttributeValueQuotedAfter(code) {
    if (code === 47 || code === 62 || markdownSpace(code)) {
      return completeAttributeNameBefore(code);
    }
    return nok(code);
  }
  function completeEnd(code) {
    if (code === 62) {
      effects.consume(code);
      return completeAfter;
    }
    return nok(code);
  }
  function completeAfter(code) {
    if (code === null || markdownLineEnding(code)) {
      return continuation(code);
    }
    if (markdownSpace(code)) {
      effects.consume(code);
      return completeAfter;
    }
    return nok(code);
  }
  function continuation(code) {
    if (code === 45 && marker === 2) {
      effects.consume(code);
      return continuationCommentInside;
    }
    if (code === 60 && marker === 1) {
      effects.consume(code);
      return continuationRawTagOpen;
    }
    if (code === 62 && marker === 4) {
      effects.consume(code);
      return continuationClose;
    }
    if (code === 63 && marker === 3) {
      effects.consume(code);
      return continuationDeclarationInside;
    }
    if (code === 93 && marker === 5) {
      effects.consume(code);
      return continuationCdataInside;
    }
    if (markdownLineEnding(code) && (marker === 6 || marker === 7)) {
      effects.exit("htmlFlowData");
      return effects.check(blankLineBefore, continuationAfter, continuationStart)(code);
    }
    if (code === null || markdownLineEnding(code)) {
      effects.exit("htmlFlowData");
      return continuationStart(code);
    }
    effects.consume(code);
    return continuation;
  }
  function continuationStart(code) {
    return effects.check(nonLazyContinuation, continuationStartNonLazy, continuationAfter)(code);
  }
  function continuationStartNonLazy(code) {
    effects.enter("lineEnding");
    effects.consume(code);
    effects.exit("lineEnding");
    return continuationBefore;
  }
  function continuationBefore(code) {
    if (code === null || markdownLineEnding(code)) {
      return continuationStart(code);
    }
    effects.enter("htmlFlowData");
    return continuation(code);
  }
  function continuationCommentInside(code) {
    if (code === 45) {
      effects.consume(code);
      return continuationDeclarationInside;
    }
    return continuation(code);
  }
  function continuationRawTagOpen(code) {
    if (code === 47) {
      effects.consume(code);
      buffer = "";
      return continuationRawEndTag;
    }
    return continuation(code);
  }
  function continuationRawEndTag(code) {
    if (code === 62) {
      const name = buffer.toLowerCase();
      if (htmlRawNames.includes(name)) {
        effects.consume(code);
        return continuationClose;
      }
      return continuation(code);
    }
    if (asciiAlpha(code) && buffer.length < 8) {
      effects.consume(code);
      buffer += String.fromCharCode(code);
      return continuationRawEndTag;
    }
    return continuation(code);
  }
  function continuationCdataInside(code) {
    if (code === 93) {
      effects.consume(code);
      return continuationDeclarationInside;
    }
    return continuation(code);
  }
  function continuationDeclarationInside(code) {
    if (code === 62) {
      effects.consume(code);
      return continuationClose;
    }
    if (code === 45 && marker === 2) {
      effects.consume(code);
      return continuationDeclarationInside;
    }
    return continuation(code);
  }
  function continuationClose(code) {
    if (code === null || markdownLineEnding(code)) {
      effects.exit("htmlFlowData");
      return continuationAfter(code);
    }
    effects.consume(code);
    return continuationClose;
  }
  function continuationAfter(code) {
    effects.exit("htmlFlow");
    return ok(code);
  }
}
function tokenizeBlankLineBefore(effects, ok, nok) {
  return start;
  function start(code) {
    effects.enter("lineEnding");
    effects.consume(code);
    effects.exit("lineEnding");
    return effects.attempt(blankLine, ok, nok);
  }
}

// node_modules/micromark-core-commonmark/lib/html-text.js
var htmlText = {
  name: "htmlText",
  tokenize: tokenizeHtmlText
};
function tokenizeHtmlText(effects, ok, nok) {
  const self = this;
  let marker;
  let index;
  let returnState;
  return start;
  function start(code) {
    effects.enter("htmlText");
    effects.enter("htmlTextData");
    effects.consume(code);
    return open;
  }
  function open(code) {
    if (code === 33) {
      effects.consume(code);
      return declarationOpen;
    }
    if (code === 47) {
      effects.consume(code);
      return tagCloseStart;
    }
    if (code === 63) {
      effects.consume(code);
      return instruction;
    }
    if (asciiAlpha(code)) {
      effects.consume(code);
      return tagOpen;
    }
    return nok(code);
  }
  function declarationOpen(code) {
    if (code === 45) {
      effects.consume(code);
      return commentOpenInside;
    }
    if (code === 91) {
      effects.consume(code);
      index = 0;
      return cdataOpenInside;
    }
    if (asciiAlpha(code)) {
      effects.consume(code);
      return declaration;
    }
    return nok(code);
  }
  function commentOpenInside(code) {
    if (code === 45) {
      effects.consume(code);
      return commentEnd;
    }
    return nok(code);
  }
  function comment(code) {
    if (code === null) {
      return nok(code);
    }
    if (code === 45) {
      effects.consume(code);
      return commentClose;
    }
    if (markdownLineEnding(code)) {
      returnState = comment;
      return lineEndingBefore(code);
    }
    effects.consume(code);
    return comment;
  }
  function commentClose(code) {
    if (code === 45) {
      effects.consume(code);
      return commentEnd;
    }
    return comment(code);
  }
  function commentEnd(code) {
    return code === 62 ? end(code) : code === 45 ? commentClose(code) : comment(code);
  }
  function cdataOpenInside(code) {
    const value = "CDATA[";
    if (code === value.charCodeAt(index++)) {
      effects.consume(code);
      return index === value.length ? cdata : cdataOpenInside;
    }
    return nok(code);
  }
  function cdata(code) {
    if (code === null) {
      return nok(code);
    }
    if (code === 93) {
      effects.consume(code);
      return cdataClose;
    }
    if (markdownLineEnding(code)) {
      returnState = cdata;
      return lineEndingBefore(code);
    }
    effects.consume(code);
    return cdata;
  }
  function cdataClose(code) {
    if (code === 93) {
      effects.consume(code);
      return cdataEnd;
    }
    return cdata(code);
  }
  function cdataEnd(code) {
    if (code === 62) {
      return end(code);
    }
    if (code === 93) {
      effects.consume(code);
      return cdataEnd;
    }
    return cdata(code);
  }
  function declaration(code) {
    if (code === null || code === 62) {
      return end(code);
    }
    if (markdownLineEnding(code)) {
      returnState = declaration;
      return lineEndingBefore(code);
    }
    effects.consume(code);
    return declaration;
  }
  function instruction(code) {
    if (code === null) {
      return nok(code);
    }
    if (code === 63) {
      effects.consume(code);
      return instructionClose;
    }
    if (markdownLineEnding(code)) {
      returnState = instruction;
      return lineEndingBefore(code);
    }
    effects.consume(code);
    return instruction;
  }
  function instructionClose(code) {
    return code === 62 ? end(code) : instruction(code);
  }
  function tagCloseStart(code) {
    if (asciiAlpha(code)) {
      effects.consume(code);
      return tagClose;
    }
    return nok(code);
  }
  function tagClose(code) {
    if (code === 45 || asciiAlphanumeric(code)) {
      effects.consume(code);
      return tagClose;
    }
    return tagCloseBetween(code);
  }
  function tagCloseBetween(code) {
    if (markdownLineEnding(code)) {
      returnState = tagCloseBetween;
      return lineEndingBefore(code);
    }
    if (markdownSpace(code)) {
      effects.consume(code);
      return tagCloseBetween;
    }
    return end(code);
  }
  function tagOpen(code) {
    if (code === 45 || asciiAlphanumeric(code)) {
      effects.consume(code);
      return tagOpen;
    }
    if (code === 47 || code === 62 || markdownLineEndingOrSpace(code)) {
      return tagOpenBetween(code);
    }
    return nok(code);
  }
  function tagOpenBetween(code) {
    if (code === 47) {
      effects.consume(code);
      return end;
    }
    if (code === 58 || code === 95 || asciiAlpha(code)) {
      effects.consume(code);
      return tagOpenAttributeName;
    }
    if (markdownLineEnding(code)) {
      returnState = tagOpenBetween;
      return lineEndingBefore(code);
    }
    if (markdownSpace(code)) {
      effects.consume(code);
      return tagOpenBetween;
    }
    return end(code);
  }
  function tagOpenAttributeName(code) {
    if (code === 45 || code === 46 || code === 58 || code === 95 || asciiAlphanumeric(code)) {
      effects.consume(code);
      return tagOpenAttributeName;
    }
    return tagOpenAttributeNameAfter(code);
  }
  function tagOpenAttributeNameAfter(code) {
    if (code === 61) {
      effects.consume(code);
      return tagOpenAttributeValueBefore;
    }
    if (markdownLineEnding(code)) {
      returnState = tagOpenAttributeNameAfter;
      return lineEndingBefore(code);
    }
    if (markdownSpace(code)) {
      effects.consume(code);
      return tagOpenAttributeNameAfter;
    }
    return tagOpenBetween(code);
  }
  function tagOpenAttributeValueBefore(code) {
    if (code === null || code === 60 || code === 61 || code === 62 || code === 96) {
      return nok(code);
    }
    if (code === 34 || code === 39) {
      effects.consume(code);
      marker = code;
      return tagOpenAttributeValueQuoted;
    }
    if (markdownLineEnding(code)) {
      returnState = tagOpenAttributeValueBefore;
      return lineEndingBefore(code);
    }
    if (markdownSpace(code)) {
      effects.consume(code);
      return tagOpenAttributeValueBefore;
    }
    effects.consume(code);
    return tagOpenAttributeValueUnquoted;
  }
  function tagOpenAttributeValueQuoted(code) {
    if (code === marker) {
      effects.consume(code);
      marker = void 0;
      return tagOpenAttributeValueQuotedAfter;
    }
    if (code === null) {
      return nok(code);
    }
    if (markdownLineEnding(code)) {
      returnState = tagOpenAttributeValueQuoted;
      return lineEndingBefore(code);
    }
    effects.consume(code);
    return tagOpenAttributeValueQuoted;
  }
  function tagOpenAttributeValueUnquoted(code) {
    if (code === null || code === 34 || code === 39 || code === 60 || code === 61 || code === 96) {
      return nok(code);
    }
    if (code === 47 || code === 62 || markdownLineEndingOrSpace(code)) {
      return tagOpenBetween(code);
    }
    effects.consume(code);
    return tagOpenAttributeValueUnquoted;
  }
  function tagOpenAttributeValueQuotedAfter(code) {
    if (code === 47 || code === 62 || markdownLineEndingOrSpace(code)) {
      return tagOpenBetween(code);
    }
    return nok(code);
  }
  function end(code) {
    if (code === 62) {
      effects.consume(code);
      effects.exit("htmlTextData");
      effects.exit("htmlText");
      return ok;
    }
    return nok(code);
  }
  function lineEndingBefore(code) {
    effects.exit("htmlTextData");
    effects.enter("lineEnding");
    effects.consume(code);
    effects.exit("lineEnding");
    return lineEndingAfter;
  }
  function lineEndingAfter(code) {
    return markdownSpace(code) ? factorySpace(effects, lineEndingAfterPrefix, "linePrefix", self.parser.constructs.disable.null.includes("codeIndented") ? void 0 : 4)(code) : lineEndingAfterPrefix(code);
  }
  function lineEndingAfterPrefix(code) {
    effects.enter("htmlTextData");
    return returnState(code);
  }
}

// node_modules/micromark-core-commonmark/lib/label-end.js
var labelEnd = {
  name: "labelEnd",
  resolveAll: resolveAllLabelEnd,
  resolveTo: resolveToLabelEnd,
  tokenize: tokenizeLabelEnd
};
var resourceConstruct = {
  tokenize: tokenizeResource
};
var referenceFullConstruct = {
  tokenize: tokenizeReferenceFull
};
var referenceCollapsedConstruct = {
  tokenize: tokenizeReferenceCollapsed
};
function resolveAllLabelEnd(events) {
  let index = -1;
  const newEvents = [];
  while (++index < events.length) {
    const token = events[index][1];
    newEvents.push(events[index]);
    if (token.type === "labelImage" || token.type === "labelLink" || token.type === "labelEnd") {
      const offset = token.type === "labelImage" ? 4 : 2;
      token.type = "data";
      index += offset;
    }
  }
  if (events.length !== newEvents.length) {
    splice(events, 0, events.length, newEvents);
  }
  return events;
}
function resolveToLabelEnd(events, context) {
  let index = events.length;
  let offset = 0;
  let open;
  let close;
  let media;
  while (index--) {
    const token = events[index][1];
    if (open) {
      if (token.type === "link" || token.type === "labelLink" && token._inactive) {
        break;
      }
      if (events[index][0] === "enter" && token.type === "labelLink") {
        token._inactive = true;
      }
    } else if (close) {
      if (events[index][0] === "enter" && (token.type === "labelImage" || token.type === "labelLink") && !token._balanced) {
        open = index;
        if (token.type !== "labelLink") {
          offset = 2;
          break;
        }
      }
    } else if (token.type === "labelEnd") {
      close = index;
    }
  }
  const group = {
    type: events[open][1].type === "labelLink" ? "link" : "image",
    start: {
      ...events[open][1].start
    },
    end: {
      ...events[events.length - 1][1].end
    }
  };
  const label = {
    type: "label",
    start: {
      ...events[open][1].start
    },
    end: {
      ...events[close][1].end
    }
  };
  const text3 = {
    type: "labelText",
    start: {
      ...events[open + offset + 2][1].end
    },
    end: {
      ...events[close - 2][1].start
    }
  };
  media = [["enter", group, context], ["enter", label, context]];
  media = push(media, events.slice(open + 1, open + offset + 3));
  media = push(media, [["enter", text3, context]]);
  media = push(media, resolveAll(context.parser.constructs.insideSpan.null, events.slice(open + offset + 4, close - 3), context));
  media = push(media, [["exit", text3, context], events[close - 2], events[close - 1], ["exit", label, context]]);
  media = push(media, events.slice(close + 1));
  media = push(media, [["exit", group, context]]);
  splice(events, open, events.length, media);
  return events;
}
function tokenizeLabelEnd(effects, ok, nok) {
  const self = this;
  const labelStarts = self._labelStarts;
  let labelStart;
  let defined;
  if (labelStarts) {
    while (labelStarts.length > 0 && labelStarts[labelStarts.length - 1]._balanced) {
      labelStarts.pop();
    }
    labelStart = labelStarts[labelStarts.length - 1];
  }
  return start;
  function start(code) {
    if (!labelStart) {
      return nok(code);
    }
    if (labelStart._inactive) {
      return labelEndNok(code);
    }
    defined = self.parser.defined.includes(normalizeIdentifier(self.sliceSerialize({
      start: labelStart.end,
      end: self.now()
    })));
    effects.enter("labelEnd");
    effects.enter("labelMarker");
    effects.consume(code);
    effects.exit("labelMarker");
    effects.exit("labelEnd");
    return after;
  }
  function after(code) {
    if (code === 40) {
      return effects.attempt(resourceConstruct, labelEndOk, defined ? labelEndOk : labelEndNok)(code);
    }
    if (code === 91) {
      return effects.attempt(referenceFullConstruct, labelEndOk, defined ? referenceNotFull : labelEndNok)(code);
    }
    return defined ? labelEndOk(code) : labelEndNok(code);
  }
  function referenceNotFull(code) {
    return effects.attempt(referenceCollapsedConstruct, labelEndOk, labelEndNok)(code);
  }
  function labelEndOk(code) {
    labelStarts.pop();
    return ok(code);
  }
  function labelEndNok(code) {
    labelStart._balanced = true;
    return nok(code);
  }
}
function tokenizeResource(effects, ok, nok) {
  return resourceStart;
  function resourceStart(code) {
    effects.enter("resource");
    effects.enter("resourceMarker");
    effects.consume(code);
    effects.exit("resourceMarker");
    return resourceBefore;
  }
  function resourceBefore(code) {
    return markdownLineEndingOrSpace(code) ? factoryWhitespace(effects, resourceOpen)(code) : resourceOpen(code);
  }
  function resourceOpen(code) {
    if (code === 41) {
      return resourceEnd(code);
    }
    return factoryDestination(effects, resourceDestinationAfter, resourceDestinationMissing, "resourceDestination", "resourceDestinationLiteral", "resourceDestinationLiteralMarker", "resourceDestinationRaw", "resourceDestinationString", 32)(code);
  }
  function resourceDestinationAfter(code) {
    return markdownLineEndingOrSpace(code) ? factoryWhitespace(effects, resourceBetween)(code) : resourceEnd(code);
  }
  function resourceDestinationMissing(code) {
    return nok(code);
  }
  function resourceBetween(code) {
    if (code === 34 || code === 39 || code === 40) {
      return factoryTitle(effects, resourceTitleAfter, nok, "resourceTitle", "resourceTitleMarker", "resourceTitleString")(code);
    }
    return resourceEnd(code);
  }
  function resourceTitleAfter(code) {
    return markdownLineEndingOrSpace(code) ? factoryWhitespace(effects, resourceEnd)(code) : resourceEnd(code);
  }
  function resourceEnd(code) {
    if (code === 41) {
      effects.enter("resourceMarker");
      effects.consume(code);
      effects.exit("resourceMarker");
      effects.exit("resource");
      return ok;
    }
    return nok(code);
  }
}
function tokenizeReferenceFull(effects, ok, nok) {
  const self = this;
  return referenceFull;
  function referenceFull(code) {
    return factoryLabel.call(self, effects, referenceFullAfter, referenceFullMissing, "reference", "referenceMarker", "referenceString")(code);
  }
  function referenceFullAfter(code) {
    return self.parser.defined.includes(normalizeIdentifier(self.sliceSerialize(self.events[self.events.length - 1][1]).slice(1, -1))) ? ok(code) : nok(code);
  }
  function referenceFullMissing(code) {
    return nok(code);
  }
}
function tokenizeReferenceCollapsed(effects, ok, nok) {
  return referenceCollapsedStart;
  function referenceCollapsedStart(code) {
    effects.enter("reference");
    effects.enter("referenceMarker");
    effects.consume(code);
    effects.exit("referenceMarker");
    return referenceCollapsedOpen;
  }
  function referenceCollapsedOpen(code) {
    if (code === 93) {
      effects.enter("referenceMarker");
      effects.consume(code);
      effects.exit("referenceMarker");
      effects.exit("reference");
      return ok;
    }
    return nok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/label-start-image.js
var labelStartImage = {
  name: "labelStartImage",
  resolveAll: labelEnd.resolveAll,
  tokenize: tokenizeLabelStartImage
};
function tokenizeLabelStartImage(effects, ok, nok) {
  const self = this;
  let labelImage;
  return start;
  function start(code) {
    effects.enter("labelImage");
    effects.enter("labelImageMarker");
    effects.consume(code);
    effects.exit("labelImageMarker");
    return open;
  }
  function open(code) {
    if (code === 91) {
      effects.enter("labelMarker");
      effects.consume(code);
      effects.exit("labelMarker");
      labelImage = effects.exit("labelImage");
      return after;
    }
    return nok(code);
  }
  function after(code) {
    if (code === 94 && "_hiddenFootnoteSupport" in self.parser.constructs) {
      return nok(code);
    }
    self._labelStarts = self._labelStarts || [];
    self._labelStarts.push(labelImage);
    return ok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/label-start-link.js
var labelStartLink = {
  name: "labelStartLink",
  resolveAll: labelEnd.resolveAll,
  tokenize: tokenizeLabelStartLink
};
function tokenizeLabelStartLink(effects, ok, nok) {
  const self = this;
  let labelLink;
  return start;
  function start(code) {
    effects.enter("labelLink");
    effects.enter("labelMarker");
    effects.consume(code);
    effects.exit("labelMarker");
    labelLink = effects.exit("labelLink");
    return after;
  }
  function after(code) {
    if (code === 94 && "_hiddenFootnoteSupport" in self.parser.constructs) {
      return nok(code);
    }
    self._labelStarts = self._labelStarts || [];
    self._labelStarts.push(labelLink);
    return ok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/line-ending.js
var lineEnding = {
  name: "lineEnding",
  tokenize: tokenizeLineEnding
};
function tokenizeLineEnding(effects, ok) {
  return start;
  function start(code) {
    effects.enter("lineEnding");
    effects.consume(code);
    effects.exit("lineEnding");
    return factorySpace(effects, ok, "linePrefix");
  }
}

// node_modules/micromark-core-commonmark/lib/thematic-break.js
var thematicBreak = {
  name: "thematicBreak",
  tokenize: tokenizeThematicBreak
};
function tokenizeThematicBreak(effects, ok, nok) {
  let size = 0;
  let marker;
  return start;
  function start(code) {
    effects.enter("thematicBreak");
    return before(code);
  }
  function before(code) {
    marker = code;
    return atBreak(code);
  }
  function atBreak(code) {
    if (code === marker) {
      effects.enter("thematicBreakSequence");
      return sequence(code);
    }
    if (size >= 3 && (code === null || markdownLineEnding(code))) {
      effects.exit("thematicBreak");
      return ok(code);
    }
    return nok(code);
  }
  function sequence(code) {
    if (code === marker) {
      effects.consume(code);
      size++;
      return sequence;
    }
    effects.exit("thematicBreakSequence");
    return markdownSpace(code) ? factorySpace(effects, atBreak, "whitespace")(code) : atBreak(code);
  }
}

// node_modules/micromark-core-commonmark/lib/list.js
var list = {
  continuation: {
    tokenize: tokenizeListContinuation
  },
  exit: tokenizeListEnd,
  name: "list",
  tokenize: tokenizeListStart
};
var listItemPrefixWhitespaceConstruct = {
  partial: true,
  tokenize: tokenizeListItemPrefixWhitespace
};
var indentConstruct = {
  partial: true,
  tokenize: tokenizeIndent
};
function tokenizeListStart(effects, ok, nok) {
  const self = this;
  const tail = self.events[self.events.length - 1];
  let initialSize = tail && tail[1].type === "linePrefix" ? tail[2].sliceSerialize(tail[1], true).length : 0;
  let size = 0;
  return start;
  function start(code) {
    const kind = self.containerState.type || (code === 42 || code === 43 || code === 45 ? "listUnordered" : "listOrdered");
    if (kind === "listUnordered" ? !self.containerState.marker || code === self.containerState.marker : asciiDigit(code)) {
      if (!self.containerState.type) {
        self.containerState.type = kind;
        effects.enter(kind, {
          _container: true
        });
      }
      if (kind === "listUnordered") {
        effects.enter("listItemPrefix");
        return code === 42 || code === 45 ? effects.check(thematicBreak, nok, atMarker)(code) : atMarker(code);
      }
      if (!self.interrupt || code === 49) {
        effects.enter("listItemPrefix");
        effects.enter("listItemValue");
        return inside(code);
      }
    }
    return nok(code);
  }
  function inside(code) {
    if (asciiDigit(code) && ++size < 10) {
      effects.consume(code);
      return inside;
    }
    if ((!self.interrupt || size < 2) && (self.containerState.marker ? code === self.containerState.marker : code === 41 || code === 46)) {
      effects.exit("listItemValue");
      return atMarker(code);
    }
    return nok(code);
  }
  function atMarker(code) {
    effects.enter("listItemMarker");
    effects.consume(code);
    effects.exit("listItemMarker");
    self.containerState.marker = self.containerState.marker || code;
    return effects.check(
      blankLine,
      // Can’t be empty when interrupting.
      self.interrupt ? nok : onBlank,
      effects.attempt(listItemPrefixWhitespaceConstruct, endOfPrefix, otherPrefix)
    );
  }
  function onBlank(code) {
    self.containerState.initialBlankLine = true;
    initialSize++;
    return endOfPrefix(code);
  }
  function otherPrefix(code) {
    if (markdownSpace(code)) {
      effects.enter("listItemPrefixWhitespace");
      effects.consume(code);
      effects.exit("listItemPrefixWhitespace");
      return endOfPrefix;
    }
    return nok(code);
  }
  function endOfPrefix(code) {
    self.containerState.size = initialSize + self.sliceSerialize(effects.exit("listItemPrefix"), true).length;
    return ok(code);
  }
}
function tokenizeListContinuation(effects, ok, nok) {
  const self = this;
  self.containerState._closeFlow = void 0;
  return effects.check(blankLine, onBlank, notBlank);
  function onBlank(code) {
    self.containerState.furtherBlankLines = self.containerState.furtherBlankLines || self.containerState.initialBlankLine;
    return factorySpace(effects, ok, "listItemIndent", self.containerState.size + 1)(code);
  }
  function notBlank(code) {
    if (self.containerState.furtherBlankLines || !markdownSpace(code)) {
      self.containerState.furtherBlankLines = void 0;
      self.containerState.initialBlankLine = void 0;
      return notInCurrentItem(code);
    }
    self.containerState.furtherBlankLines = void 0;
    self.containerState.initialBlankLine = void 0;
    return effects.attempt(indentConstruct, ok, notInCurrentItem)(code);
  }
  function notInCurrentItem(code) {
    self.containerState._closeFlow = true;
    self.interrupt = void 0;
    return factorySpace(effects, effects.attempt(list, ok, nok), "linePrefix", self.parser.constructs.disable.null.includes("codeIndented") ? void 0 : 4)(code);
  }
}
function tokenizeIndent(effects, ok, nok) {
  const self = this;
  return factorySpace(effects, afterPrefix, "listItemIndent", self.containerState.size + 1);
  function afterPrefix(code) {
    const tail = self.events[self.events.length - 1];
    return tail && tail[1].type === "listItemIndent" && tail[2].sliceSerialize(tail[1], true).length === self.containerState.size ? ok(code) : nok(code);
  }
}
function tokenizeListEnd(effects) {
  effects.exit(this.containerState.type);
}
function tokenizeListItemPrefixWhitespace(effects, ok, nok) {
  const self = this;
  return factorySpace(effects, afterPrefix, "listItemPrefixWhitespace", self.parser.constructs.disable.null.includes("codeIndented") ? void 0 : 4 + 1);
  function afterPrefix(code) {
    const tail = self.events[self.events.length - 1];
    return !markdownSpace(code) && tail && tail[1].type === "listItemPrefixWhitespace" ? ok(code) : nok(code);
  }
}

// node_modules/micromark-core-commonmark/lib/setext-underline.js
var setextUnderline = {
  name: "setextUnderline",
  resolveTo: resolveToSetextUnderline,
  tokenize: tokenizeSetextUnderline
};
function resolveToSetextUnderline(events, context) {
  const editMap = new EditMap();
  let index = events.length;
  let content3;
  let text3;
  let definition2;
  while (index--) {
    if (events[index][0] === "enter") {
      if (events[index][1].type === "content") {
        content3 = index;
        break;
      }
      if (events[index][1].type === "paragraph") {
        text3 = index;
      }
    } else {
      if (events[index][1].type === "content") {
        editMap.add(index, 1, []);
      }
      if (!definition2 && events[index][1].type === "definition") {
        definition2 = index;
      }
    }
  }
  const heading = {
    type: "setextHeading",
    start: {
      ...events[content3][1].start
    },
    end: {
      ...events[events.length - 1][1].end
    }
  };
  events[text3][1].type = "setextHeadingText";
  if (definition2) {
    editMap.add(text3, 0, [["enter", heading, context]]);
    editMap.add(definition2 + 1, 0, [["exit", events[content3][1], context]]);
    events[content3][1].end = {
      ...events[definition2][1].end
    };
  } else {
    events[content3][1] = heading;
  }
  editMap.add(events.length, 0, [["exit", heading, context]]);
  editMap.consume(events);
  return events;
}
function tokenizeSetextUnderline(effects, ok, nok) {
  const self = this;
  let marker;
  return start;
  function start(code) {
    let index = self.events.length;
    let paragraph;
    while (index--) {
      if (self.events[index][1].type !== "lineEnding" && self.events[index][1].type !== "linePrefix" && self.events[index][1].type !== "content") {
        paragraph = self.events[index][1].type === "paragraph";
        break;
      }
    }
    if (!self.parser.lazy[self.now().line] && (self.interrupt || paragraph)) {
      effects.enter("setextHeadingLine");
      marker = code;
      return before(code);
    }
    return nok(code);
  }
  function before(code) {
    effects.enter("setextHeadingLineSequence");
    return inside(code);
  }
  function inside(code) {
    if (code === marker) {
      effects.consume(code);
      return inside;
    }
    effects.exit("setextHeadingLineSequence");
    return markdownSpace(code) ? factorySpace(effects, after, "lineSuffix")(code) : after(code);
  }
  function after(code) {
    if (code === null || markdownLineEnding(code)) {
      effects.exit("setextHeadingLine");
      return ok(code);
    }
    return nok(code);
  }
}

// node_modules/micromark/lib/initialize/flow.js
var flow = {
  tokenize: initializeFlow
};
function initializeFlow(effects) {
  const self = this;
  const initial = effects.attempt(
    // Try to parse a blank line.
    blankLine,
    atBlankEnding,
    // Try to parse initial flow (essentially, only code).
    effects.attempt(this.parser.constructs.flowInitial, afterConstruct, factorySpace(effects, effects.attempt(this.parser.constructs.flow, afterConstruct, effects.attempt(content2, afterConstruct)), "linePrefix"))
  );
  return initial;
  function atBlankEnding(code) {
    if (code === null) {
      effects.consume(code);
      return;
    }
    effects.enter("lineEndingBlank");
    effects.consume(code);
    effects.exit("lineEndingBlank");
    self.currentConstruct = void 0;
    return initial;
  }
  function afterConstruct(code) {
    if (code === null) {
      effects.consume(code);
      return;
    }
    effects.enter("lineEnding");
    effects.consume(code);
    effects.exit("lineEnding");
    self.currentConstruct = void 0;
    return initial;
  }
}

// node_modules/micromark/lib/initialize/text.js
var resolver = {
  resolveAll: createResolver()
};
var string = initializeFactory("string");
var text = initializeFactory("text");
function initializeFactory(field) {
  return {
    resolveAll: createResolver(field === "text" ? resolveAllLineSuffixes : void 0),
    tokenize: initializeText
  };
  function initializeText(effects) {
    const self = this;
    const constructs2 = this.parser.constructs[field];
    const text3 = effects.attempt(constructs2, start, notText);
    return start;
    function start(code) {
      return atBreak(code) ? text3(code) : notText(code);
    }
    function notText(code) {
      if (code === null) {
        effects.consume(code);
        return;
      }
      effects.enter("data");
      effects.consume(code);
      return data;
    }
    function data(code) {
      if (atBreak(code)) {
        effects.exit("data");
        return text3(code);
      }
      effects.consume(code);
      return data;
    }
    function atBreak(code) {
      if (code === null) {
        return true;
      }
      const list2 = constructs2[code];
      let index = -1;
      if (list2) {
        while (++index < list2.length) {
          const item = list2[index];
          if (!item.previous || item.previous.call(self, self.previous)) {
            return true;
          }
        }
      }
      return false;
    }
  }
}
function createResolver(extraResolver) {
  return resolveAllText;
  function resolveAllText(events, context) {
    let index = -1;
    let enter;
    while (++index <= events.length) {
      if (enter === void 0) {
        if (events[index] && events[index][1].type === "data") {
          enter = index;
          index++;
        }
      } else if (!events[index] || events[index][1].type !== "data") {
        if (index !== enter + 2) {
          events[enter][1].end = events[index - 1][1].end;
          events.splice(enter + 2, index - enter - 2);
          index = enter + 2;
        }
        enter = void 0;
      }
    }
    return extraResolver ? extraResolver(events, context) : events;
  }
}
function resolveAllLineSuffixes(events, context) {
  const editMap = new EditMap();
  let eventIndex = 0;
  while (++eventIndex <= events.length) {
    if ((eventIndex === events.length || events[eventIndex][1].type === "lineEnding") && events[eventIndex - 1][1].type === "data") {
      const data = events[eventIndex - 1][1];
      const chunks = context.sliceStream(data);
      let index = chunks.length;
      let bufferIndex = -1;
      let size = 0;
      let tabs;
      while (index--) {
        const chunk = chunks[index];
        if (typeof chunk === "string") {
          bufferIndex = chunk.length;
          while (chunk.charCodeAt(bufferIndex - 1) === 32) {
            size++;
            bufferIndex--;
          }
          if (bufferIndex) {
            break;
          }
          bufferIndex = -1;
        } else if (chunk === -2) {
          tabs = true;
          size++;
        } else if (chunk === -1) {
        } else {
          index++;
          break;
        }
      }
      if (context._contentTypeTextTrailing && eventIndex === events.length) {
        size = 0;
      }
      if (size) {
        const token = {
          type: eventIndex === events.length || tabs || size < 2 ? "lineSuffix" : "hardBreakTrailing",
          start: {
            _bufferIndex: index ? bufferIndex : data.start._bufferIndex + bufferIndex,
            _index: data.start._index + index,
            line: data.end.line,
            column: data.end.column - size,
            offset: data.end.offset - size
          },
          end: {
            ...data.end
          }
        };
        data.end = {
          ...token.start
        };
        if (data.start.offset === data.end.offset) {
          Object.assign(data, token);
        } else {
          editMap.add(eventIndex, 0, [["enter", token, context], ["exit", token, context]]);
        }
      }
      eventIndex++;
    }
  }
  editMap.consume(events);
  return events;
}

// node_modules/micromark/lib/constructs.js
var constructs_exports = {};
__export(constructs_exports, {
  attentionMarkers: () => attentionMarkers,
  contentInitial: () => contentInitial,
  disable: () => disable,
  document: () => document3,
  flow: () => flow2,
  flowInitial: () => flowInitial,
  insideSpan: () => insideSpan,
  string: () => string2,
  text: () => text2
});
var document3 = {
  [42]: list,
  [43]: list,
  [45]: list,
  [48]: list,
  [49]: list,
  [50]: list,
  [51]: list,
  [52]: list,
  [53]: list,
  [54]: list,
  [55]: list,
  [56]: list,
  [57]: list,
  [62]: blockQuote
};
var contentInitial = {
  [91]: definition
};
var flowInitial = {
  [-2]: codeIndented,
  [-1]: codeIndented,
  [32]: codeIndented
};
var flow2 = {
  [35]: headingAtx,
  [42]: thematicBreak,
  [45]: [setextUnderline, thematicBreak],
  [60]: htmlFlow,
  [61]: setextUnderline,
  [95]: thematicBreak,
  [96]: codeFenced,
  [126]: codeFenced
};
var string2 = {
  [38]: characterReference,
  [92]: characterEscape
};
var text2 = {
  [-5]: lineEnding,
  [-4]: lineEnding,
  [-3]: lineEnding,
  [33]: labelStartImage,
  [38]: characterReference,
  [42]: attention,
  [60]: [autolink, htmlText],
  [91]: labelStartLink,
  [92]: [hardBreakEscape, characterEscape],
  [93]: labelEnd,
  [95]: attention,
  [96]: codeText
};
var insideSpan = {
  null: [attention, resolver]
};
var attentionMarkers = {
  null: [42, 95]
};
var disable = {
  null: []
};

// node_modules/micromark/lib/create-tokenizer.js
function createTokenizer(parser, initialize, from) {
  let point = {
    _bufferIndex: -1,
    _index: 0,
    line: from && from.line || 1,
    column: from && from.column || 1,
    offset: from && from.offset || 0
  };
  const columnStart = {};
  const resolveAllConstructs = [];
  let chunks = [];
  let stack = [];
  let consumed = true;
  const effects = {
    attempt: constructFactory(onsuccessfulconstruct),
    check: constructFactory(onsuccessfulcheck),
    consume,
    enter,
    exit: exit2,
    interrupt: constructFactory(onsuccessfulcheck, {
      interrupt: true
    })
  };
  const context = {
    code: null,
    containerState: {},
    defineSkip,
    events: [],
    now,
    parser,
    previous: null,
    sliceSerialize,
    sliceStream,
    write: write2
  };
  let state = initialize.tokenize.call(context, effects);
  let expectedCode;
  if (initialize.resolveAll) {
    resolveAllConstructs.push(initialize);
  }
  return context;
  function write2(slice) {
    chunks = push(chunks, slice);
    main();
    if (chunks[chunks.length - 1] !== null) {
      return [];
    }
    addResult(initialize, 0);
    context.events = resolveAll(resolveAllConstructs, context.events, context);
    return context.events;
  }
  function sliceSerialize(token, expandTabs) {
    return serializeChunks(sliceStream(token), expandTabs);
  }
  function sliceStream(token) {
    return sliceChunks(chunks, token);
  }
  function now() {
    const {
      _bufferIndex,
      _index,
      line,
      column,
      offset
    } = point;
    return {
      _bufferIndex,
      _index,
      line,
      column,
      offset
    };
  }
  function defineSkip(value) {
    columnStart[value.line] = value.column;
    accountForPotentialSkip();
  }
  function main() {
    while (point._index < chunks.length) {
      const chunk = chunks[point._index];
      if (typeof chunk === "string") {
        const chunkIndex = point._index;
        if (point._bufferIndex < 0) {
          point._bufferIndex = 0;
        }
        while (point._index === chunkIndex && point._bufferIndex < chunk.length) {
          go(chunk.charCodeAt(point._bufferIndex));
        }
      } else {
        go(chunk);
      }
    }
  }
  function go(code) {
    consumed = void 0;
    expectedCode = code;
    state = state(code);
  }
  function consume(code) {
    if (markdownLineEnding(code)) {
      point.line++;
      point.column = 1;
      point.offset += code === -3 ? 2 : 1;
      accountForPotentialSkip();
    } else if (code !== -1) {
      point.column++;
      point.offset++;
    }
    if (point._bufferIndex < 0) {
      point._index++;
    } else {
      point._bufferIndex++;
      if (point._bufferIndex === // Points w/ non-negative `_bufferIndex` reference
      // strings.
      /** @type {string} */
      chunks[point._index].length) {
        point._bufferIndex = -1;
        point._index++;
      }
    }
    context.previous = code;
    consumed = true;
  }
  function enter(type, fields) {
    const token = fields || {};
    token.type = type;
    token.start = now();
    context.events.push(["enter", token, context]);
    stack.push(token);
    return token;
  }
  function exit2(type) {
    const token = stack.pop();
    token.end = now();
    context.events.push(["exit", token, context]);
    return token;
  }
  function onsuccessfulconstruct(construct, info) {
    addResult(construct, info.from);
  }
  function onsuccessfulcheck(_3, info) {
    info.restore();
  }
  function constructFactory(onreturn, fields) {
    return hook;
    function hook(constructs2, returnState, bogusState) {
      let listOfConstructs;
      let constructIndex;
      let currentConstruct;
      let info;
      return Array.isArray(constructs2) ? (
        /* c8 ignore next 1 */
        handleListOfConstructs(constructs2)
      ) : "tokenize" in constructs2 ? (
        // Looks like a construct.
        handleListOfConstructs([
          /** @type {Construct} */
          constructs2
        ])
      ) : handleMapOfConstructs(constructs2);
      function handleMapOfConstructs(map) {
        return start;
        function start(code) {
          const left = code !== null && map[code];
          const all = code !== null && map.null;
          const list2 = [
            // To do: add more extension tests.
            /* c8 ignore next 2 */
            ...Array.isArray(left) ? left : left ? [left] : [],
            ...Array.isArray(all) ? all : all ? [all] : []
          ];
          return handleListOfConstructs(list2)(code);
        }
      }
      function handleListOfConstructs(list2) {
        listOfConstructs = list2;
        constructIndex = 0;
        if (list2.length === 0) {
          return bogusState;
        }
        return handleConstruct(list2[constructIndex]);
      }
      function handleConstruct(construct) {
        return start;
        function start(code) {
          info = store();
          currentConstruct = construct;
          if (!construct.partial) {
            context.currentConstruct = construct;
          }
          if (construct.name && context.parser.constructs.disable.null.includes(construct.name)) {
            return nok(code);
          }
          return construct.tokenize.call(
            // If we do have fields, create an object w/ `context` as its
            // prototype.
            // This allows a “live binding”, which is needed for `interrupt`.
            fields ? Object.assign(Object.create(context), fields) : context,
            effects,
            ok,
            nok
          )(code);
        }
      }
      function ok(code) {
        consumed = true;
        onreturn(currentConstruct, info);
        return returnState;
      }
      function nok(code) {
        consumed = true;
        info.restore();
        if (++constructIndex < listOfConstructs.length) {
          return handleConstruct(listOfConstructs[constructIndex]);
        }
        return bogusState;
      }
    }
  }
  function addResult(construct, from2) {
    if (construct.resolveAll && !resolveAllConstructs.includes(construct)) {
      resolveAllConstructs.push(construct);
    }
    if (construct.resolve) {
      splice(context.events, from2, context.events.length - from2, construct.resolve(context.events.slice(from2), context));
    }
    if (construct.resolveTo) {
      context.events = construct.resolveTo(context.events, context);
    }
  }
  function store() {
    const startPoint = now();
    const startPrevious = context.previous;
    const startCurrentConstruct = context.currentConstruct;
    const startEventsIndex = context.events.length;
    const startStack = Array.from(stack);
    return {
      from: startEventsIndex,
      restore
    };
    function restore() {
      point = startPoint;
      context.previous = startPrevious;
      context.currentConstruct = startCurrentConstruct;
      context.events.length = startEventsIndex;
      stack = startStack;
      accountForPotentialSkip();
    }
  }
  function accountForPotentialSkip() {
    if (point.line in columnStart && point.column < 2) {
      point.column = columnStart[point.line];
      point.offset += columnStart[point.line] - 1;
    }
  }
}
function sliceChunks(chunks, token) {
  const startIndex = token.start._index;
  const startBufferIndex = token.start._bufferIndex;
  const endIndex = token.end._index;
  const endBufferIndex = token.end._bufferIndex;
  let view;
  if (startIndex === endIndex) {
    view = [chunks[startIndex].slice(startBufferIndex, endBufferIndex)];
  } else {
    view = chunks.slice(startIndex, endIndex);
    if (startBufferIndex > -1) {
      const head = view[0];
      if (typeof head === "string") {
        view[0] = head.slice(startBufferIndex);
      } else {
        view.shift();
      }
    }
    if (endBufferIndex > 0) {
      view.push(chunks[endIndex].slice(0, endBufferIndex));
    }
  }
  return view;
}
function serializeChunks(chunks, expandTabs) {
  let index = -1;
  const result = [];
  let atTab;
  while (++index < chunks.length) {
    const chunk = chunks[index];
    let value;
    if (typeof chunk === "string") {
      value = chunk;
    } else {
      switch (chunk) {
        case -5: {
          value = "\r";
          break;
        }
        case -4: {
          value = "\n";
          break;
        }
        case -3: {
          value = "\r\n";
          break;
        }
        case -2: {
          value = expandTabs ? " " : "	";
          break;
        }
        case -1: {
          if (!expandTabs && atTab) {
            continue;
          }
          value = " ";
          break;
        }
        default: {
          value = String.fromCharCode(chunk);
        }
      }
    }
    atTab = chunk === -2;
    result.push(value);
  }
  return result.join("");
}

// node_modules/micromark/lib/parse.js
function parse(options) {
  const settings = options || {};
  const constructs2 = (
    /** @type {FullNormalizedExtension} */
    combineExtensions([constructs_exports, ...settings.extensions || []])
  );
  const parser = {
    constructs: constructs2,
    content: create(content),
    defined: [],
    document: create(document2),
    flow: create(flow),
    lazy: {},
    string: create(string),
    text: create(text)
  };
  return parser;
  function create(initial) {
    return creator;
    function creator(from) {
      return createTokenizer(parser, initial, from);
    }
  }
}

// node_modules/micromark/lib/postprocess.js
function postprocess(events) {
  while (!subtokenize(events)) {
  }
  return events;
}

// node_modules/micromark/lib/preprocess.js
var search = /[\0\t\n\r]/g;
function preprocess() {
  let column = 1;
  let buffer = "";
  let start = true;
  let atCarriageReturn;
  return preprocessor;
  function preprocessor(value, encoding, end) {
    value = buffer + (typeof value === "string" ? value.toString() : new TextDecoder(encoding || void 0).decode(value));
    const chunks = [];
    let startPosition = 0;
    buffer = "";
    if (start) {
      if (value.charCodeAt(0) === 65279) {
        startPosition++;
      }
      start = void 0;
    }
    while (startPosition < value.length) {
      search.lastIndex = startPosition;
      const match = search.exec(value);
      const endPosition = match && match.index !== void 0 ? match.index : value.length;
      const code = value.charCodeAt(endPosition);
      if (!match) {
        buffer = value.slice(startPosition);
        break;
      }
      if (code === 10 && startPosition === endPosition && atCarriageReturn) {
        chunks.push(-3);
        atCarriageReturn = void 0;
      } else {
        if (atCarriageReturn) {
          chunks.push(-5);
          atCarriageReturn = void 0;
        }
        if (startPosition < endPosition) {
          chunks.push(value.slice(startPosition, endPosition));
          column += endPosition - startPosition;
        }
        switch (code) {
          case 0: {
            chunks.push(65533);
            column++;
            break;
          }
          case 9: {
            const next = Math.ceil(column / 4) * 4;
            chunks.push(-2);
            while (column++ < next) {
              chunks.push(-1);
            }
            break;
          }
          case 10: {
            chunks.push(-4);
            column = 1;
            break;
          }
          default: {
            atCarriageReturn = true;
            column = 1;
          }
        }
      }
      startPosition = endPosition + 1;
    }
    if (end) {
      if (atCarriageReturn) {
        chunks.push(-5);
      }
      if (buffer) {
        chunks.push(buffer);
      }
      chunks.push(null);
    }
    return chunks;
  }
}

// node_modules/micromark/index.js
function micromark(value, encoding, options) {
  if (typeof encoding !== "string") {
    options = encoding;
    encoding = void 0;
  }
  return compile(options)(postprocess(parse(options).document().write(preprocess()(value, encoding, true))));
}

// src/views/settings/settings.logic.ts
var THEMES2 = ["warm", "light", "dark"];
function themeForKey(current2, key) {
  const i3 = THEMES2.indexOf(current2);
  const n2 = THEMES2.length;
  switch (key) {
    case "ArrowRight":
    case "ArrowDown":
      return THEMES2[(i3 + 1) % n2];
    case "ArrowLeft":
    case "ArrowUp":
      return THEMES2[(i3 + n2 - 1) % n2];
    case "Home":
      return THEMES2[0];
    case "End":
      return THEMES2[n2 - 1];
    default:
      return null;
  }
}
var BILINGUAL_HEAD = "简体中文";
var SEPARATOR = "\n\nEnglish\n\n";
function normalizeNewlines(s3) {
  return s3.replace(/\r\n?/g, "\n");
}
function notesFor(notes, language) {
  const text3 = normalizeNewlines(notes).trim();
  if (!text3.startsWith(BILINGUAL_HEAD + "\n\n")) return text3;
  const start = BILINGUAL_HEAD.length + 2;
  const at = text3.indexOf(SEPARATOR, start);
  if (at < start) return text3;
  const chinese = text3.slice(start, at).trim();
  const english = text3.slice(at + SEPARATOR.length).trim();
  if (chinese === "" || english === "") return text3;
  return language === "en" ? english : chinese;
}
function datePart(text3) {
  if (!text3) return "";
  const head = text3.slice(0, 10);
  return /^\d{4}-\d{2}-\d{2}$/.test(head) ? head : text3;
}
var HEADING = /^## v(\d+\.\d+\.\d+) - (\d{4}-\d{2}-\d{2})[ \t]*$/;
function parseChangelog(doc) {
  const entries = [];
  let current2 = null;
  const flush = () => {
    if (!current2) return;
    const lines = [...current2.lines];
    while (lines.length > 0 && lines[lines.length - 1].trim() === "") lines.pop();
    if (lines.length > 0 && lines[lines.length - 1].trim() === "---") lines.pop();
    const body = lines.join("\n").trim();
    if (body !== "") entries.push({ version: current2.version, date: current2.date, body });
  };
  for (const line of normalizeNewlines(doc).split("\n")) {
    const m3 = HEADING.exec(line);
    if (m3) {
      flush();
      current2 = { version: m3[1], date: m3[2], lines: [] };
    } else if (current2) {
      current2.lines.push(line);
    }
  }
  flush();
  return entries;
}
function releaseHistory(changelog, check, language) {
  const update = check?.available ? check.update : void 0;
  if (!update) return changelog;
  const version = update.version.replace(/^[A-Za-z]/, "");
  const notes = notesFor(update.notes ?? "", language);
  if (notes === "" || changelog.some((e3) => e3.version === version)) return changelog;
  return [{ version, date: datePart(update.published_at), body: notes }, ...changelog];
}
function renderNotes(markdown) {
  const html = micromark(markdown);
  return html.replace(/<a\b[^>]*>/g, '<span class="inert-link">').replace(/<\/a>/g, "</span>").replace(/<img\b[^>]*>/g, (tag) => /\balt="([^"]*)"/.exec(tag)?.[1] ?? "");
}
function updateStatusKey(s3) {
  return {
    checking: "update.checking",
    available: "update.available",
    current: "update.current",
    unavailable: "update.statusUnavailable",
    error: "update.error.check"
  }[s3];
}
function installErrorKey(code) {
  return code === "UPDATE_RESTART_BLOCKED" ? "update.error.restartBlocked" : "update.error.install";
}
function progressPercent(downloaded, total) {
  if (total === void 0 || total <= 0) return null;
  return Math.min(100, Math.max(0, downloaded / total * 100));
}

// src/views/settings/ReleaseHistory.tsx
function ReleaseHistory(props) {
  const box = A2(null);
  const [selected, setSelected] = d2(0);
  const [openFailed, setOpenFailed] = d2(false);
  const close = A2(null);
  useModalFocus(box, props.onClose);
  h2(() => close.current?.focus(), []);
  const doc = changelogDocument(props.language);
  const entries = releaseHistory(parseChangelog(doc), props.check, props.language);
  const entry = entries[selected] ?? entries[0];
  return /* @__PURE__ */ u3("div", { class: "dialog-backdrop", onClick: (e3) => e3.target === e3.currentTarget && props.onClose(), children: /* @__PURE__ */ u3("div", { ref: box, class: "dialog dialog-wide", role: "dialog", "aria-modal": "true", "aria-labelledby": "release-history-title", children: [
    /* @__PURE__ */ u3("h2", { id: "release-history-title", class: "dialog-title", children: t3("update.historyAction") }),
    entries.length === 0 ? /* @__PURE__ */ u3("p", { children: t3("update.historyEmpty") }) : /* @__PURE__ */ u3("div", { class: "history", children: [
      /* @__PURE__ */ u3("ul", { class: "history-list", children: entries.map((e3, i3) => /* @__PURE__ */ u3("li", { children: /* @__PURE__ */ u3(
        "button",
        {
          type: "button",
          class: i3 === selected ? "history-item history-item-current" : "history-item",
          "aria-current": i3 === selected ? "true" : void 0,
          onClick: () => setSelected(i3),
          children: [
            /* @__PURE__ */ u3("span", { class: "mono", children: [
              "v",
              e3.version
            ] }),
            " ",
            /* @__PURE__ */ u3("span", { class: "muted", children: e3.date })
          ]
        }
      ) }, e3.version)) }),
      entry && /* @__PURE__ */ u3("div", { class: "markdown", dangerouslySetInnerHTML: { __html: renderNotes(entry.body) } })
    ] }),
    openFailed && /* @__PURE__ */ u3("p", { class: "notice notice-error", role: "alert", children: t3("update.githubOpenFailed") }),
    /* @__PURE__ */ u3("div", { class: "dialog-actions", children: [
      /* @__PURE__ */ u3(
        "button",
        {
          type: "button",
          class: "button",
          onClick: () => client.openGithubReleases().then(() => setOpenFailed(false), () => setOpenFailed(true)),
          children: t3("update.viewOnGitHub")
        }
      ),
      /* @__PURE__ */ u3("button", { ref: close, type: "button", class: "button button-primary", onClick: props.onClose, children: t3("update.historyClose") })
    ] })
  ] }) });
}

// src/views/settings/index.tsx
function updateStatus(u4, result) {
  if (u4.checking) return "checking";
  if (result?.available && result.update) return "available";
  if (u4.failed) return "error";
  if (result) return "current";
  return "unavailable";
}
function SettingsView() {
  const language = useLanguage();
  const frame = useFrame();
  const mounted = useMounted();
  const [autostart, setAutostart] = d2(null);
  const [autostartBusy, setAutostartBusy] = d2(false);
  const [versions, setVersions] = d2(null);
  const [paths, setPaths] = d2(null);
  const [message, setMessage] = d2(null);
  const [theme, setThemeState] = d2(readTheme);
  const [confirm, setConfirm] = d2(null);
  const [install, setInstall] = d2({ phase: "idle" });
  const [installError, setInstallError] = d2(null);
  const [preparing, setPreparing] = d2(false);
  const [historyOpen, setHistoryOpen] = d2(false);
  const radios = A2([]);
  h2(() => {
    let autostartFailed = false;
    let otherFailed = false;
    Promise.all([
      client.autostartGet().then(
        (reply) => {
          const r3 = reply;
          if (mounted.current) setAutostart(r3.enabled === true);
          if (typeof r3.diagnostic === "string" && r3.diagnostic !== "") autostartFailed = true;
        },
        () => {
          autostartFailed = true;
          if (mounted.current) setAutostart(false);
        }
      ),
      client.componentVersions().then(
        (v3) => mounted.current && setVersions(v3),
        () => otherFailed = true
      ),
      client.desktopPaths().then(
        (p3) => mounted.current && setPaths(p3),
        () => otherFailed = true
      )
    ]).then(() => {
      if (!mounted.current) return;
      if (autostartFailed) setMessage({ key: "settings.error.autostartInit", error: true });
      else if (otherFailed) setMessage({ key: "settings.error.load", error: true });
    });
  }, []);
  const toggleAutostart = async () => {
    if (autostart === null || autostartBusy) return;
    setAutostartBusy(true);
    try {
      const on = await client.autostartSet(!autostart);
      if (!mounted.current) return;
      setAutostart(on === true);
      setMessage({ key: "settings.autostartChanged", error: false });
    } catch {
      if (mounted.current) setMessage({ key: "settings.error.autostart", error: true });
    } finally {
      if (mounted.current) setAutostartBusy(false);
    }
  };
  const chooseTheme = (next, focus) => {
    setTheme(next);
    setThemeState(next);
    if (focus) radios.current[THEMES2.indexOf(next)]?.focus();
  };
  const result = frame.update.result;
  const status = updateStatus(frame.update, result);
  const available = status === "available" && result?.update ? result.update : null;
  const notes = available ? notesFor(available.notes ?? "", language) : "";
  const inProgress = install.phase !== "idle";
  const runInstall = async () => {
    if (!available) return;
    setConfirm(null);
    setInstallError(null);
    setInstall({ phase: "downloading", downloaded: 0 });
    let stop = null;
    try {
      stop = await client.onUpdateProgress((p3) => {
        if (!mounted.current) return;
        setInstall(
          (s3) => s3.phase === "downloading" ? { phase: "downloading", downloaded: p3.downloaded, total: p3.total ?? void 0 } : s3
        );
      });
      await client.updateInstall(available.version);
      if (mounted.current) setInstall({ phase: "restarting" });
    } catch (error) {
      if (!mounted.current) return;
      setInstall({ phase: "idle" });
      const code = errorCode(error);
      setInstallError(t3(installErrorKey(code), { code: redact(code ?? "UNKNOWN") }));
    } finally {
      stop?.();
    }
  };
  const prepare = async () => {
    setPreparing(true);
    try {
      await client.prepareForUninstall();
      if (mounted.current) setConfirm(null);
    } catch {
      if (!mounted.current) return;
      setConfirm(null);
      setPreparing(false);
      setMessage({ key: "settings.error.uninstall", error: true });
    }
  };
  const appVersion = versions?.version;
  const unavailable = t3("settings.unavailable");
  return /* @__PURE__ */ u3("div", { class: "view-body view-settings", children: [
    /* @__PURE__ */ u3("section", { class: "card", children: [
      /* @__PURE__ */ u3("p", { class: "overline", children: t3("settings.overline") }),
      /* @__PURE__ */ u3("h2", { children: t3("settings.heading") }),
      message && /* @__PURE__ */ u3("p", { class: message.error ? "notice notice-error" : "notice", role: message.error ? "alert" : "status", children: t3(message.key) })
    ] }),
    /* @__PURE__ */ u3("section", { class: "card", children: [
      /* @__PURE__ */ u3("h3", { children: t3("settings.general") }),
      /* @__PURE__ */ u3("div", { class: "setting-row", children: [
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("p", { class: "label", id: "settings-autostart-label", children: t3("settings.autostart") }),
          /* @__PURE__ */ u3("p", { class: "muted", id: "settings-autostart-description", children: t3("settings.autostartDescription") })
        ] }),
        /* @__PURE__ */ u3(
          "button",
          {
            type: "button",
            role: "switch",
            class: autostart ? "switch switch-on" : "switch",
            "aria-checked": autostart === true,
            "aria-labelledby": "settings-autostart-label",
            "aria-describedby": "settings-autostart-description",
            disabled: autostart === null || autostartBusy,
            onClick: toggleAutostart,
            children: /* @__PURE__ */ u3("span", { "aria-hidden": "true", children: t3(autostart ? "settings.on" : "settings.off") })
          }
        )
      ] }),
      /* @__PURE__ */ u3("div", { class: "setting-row", children: [
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("label", { class: "label", for: "settings-language", children: t3("settings.language") }),
          /* @__PURE__ */ u3("p", { class: "muted", children: t3("settings.languageDescription") })
        ] }),
        /* @__PURE__ */ u3(
          "select",
          {
            id: "settings-language",
            class: "input",
            value: language,
            onChange: (e3) => setLanguage(e3.target.value),
            children: [
              /* @__PURE__ */ u3("option", { value: "zh-CN", children: t3("settings.chinese") }),
              /* @__PURE__ */ u3("option", { value: "en", children: t3("settings.english") })
            ]
          }
        )
      ] }),
      /* @__PURE__ */ u3("div", { class: "setting-row", children: [
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("p", { class: "label", id: "settings-theme-label", children: t3("settings.theme") }),
          /* @__PURE__ */ u3("p", { class: "muted", children: t3("settings.themeDescription") })
        ] }),
        /* @__PURE__ */ u3("div", { class: "radios", role: "radiogroup", "aria-labelledby": "settings-theme-label", children: THEMES2.map((name, i3) => /* @__PURE__ */ u3(
          "button",
          {
            ref: (el) => {
              radios.current[i3] = el;
            },
            type: "button",
            role: "radio",
            class: name === theme ? "radio radio-checked" : "radio",
            "aria-checked": name === theme,
            tabIndex: name === theme ? 0 : -1,
            onClick: () => chooseTheme(name, false),
            onKeyDown: (e3) => {
              const next = themeForKey(theme, e3.key);
              if (next === null) return;
              e3.preventDefault();
              chooseTheme(next, true);
            },
            children: t3(`settings.theme.${name}`)
          },
          name
        )) })
      ] })
    ] }),
    /* @__PURE__ */ u3("section", { class: "card", children: [
      /* @__PURE__ */ u3("h3", { children: t3("settings.components") }),
      /* @__PURE__ */ u3("dl", { class: "facts", children: [
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: [
            t3("settings.appVersion"),
            " ",
            /* @__PURE__ */ u3("span", { class: "tag", children: "APP" })
          ] }),
          /* @__PURE__ */ u3("dd", { class: "mono", children: appVersion ?? unavailable })
        ] }),
        versions?.external_router && /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: [
            t3("settings.externalRouter"),
            " ",
            /* @__PURE__ */ u3("span", { class: "tag", children: "EXT" })
          ] }),
          /* @__PURE__ */ u3("dd", { class: "mono", children: versions.external_router.version ?? unavailable })
        ] })
      ] }),
      /* @__PURE__ */ u3("p", { role: "status", children: t3(updateStatusKey(status)) }),
      /* @__PURE__ */ u3("div", { class: "actions", children: [
        /* @__PURE__ */ u3(
          "button",
          {
            type: "button",
            class: "button",
            disabled: frame.update.checking || inProgress,
            onClick: frame.recheckUpdate,
            children: t3("update.checkAction")
          }
        ),
        /* @__PURE__ */ u3("button", { type: "button", class: "button", onClick: () => setHistoryOpen(true), children: t3("update.historyAction") })
      ] }),
      available && /* @__PURE__ */ u3("div", { class: "update", children: [
        /* @__PURE__ */ u3("dl", { class: "facts", children: [
          /* @__PURE__ */ u3("div", { children: [
            /* @__PURE__ */ u3("dt", { children: t3("update.currentVersion") }),
            /* @__PURE__ */ u3("dd", { class: "mono", children: result?.current_version || appVersion || unavailable })
          ] }),
          /* @__PURE__ */ u3("div", { children: [
            /* @__PURE__ */ u3("dt", { children: t3("update.latestVersion") }),
            /* @__PURE__ */ u3("dd", { class: "mono", children: available.version })
          ] }),
          available.published_at && /* @__PURE__ */ u3("div", { children: [
            /* @__PURE__ */ u3("dt", { children: t3("update.publishedAt") }),
            /* @__PURE__ */ u3("dd", { children: datePart(available.published_at) })
          ] })
        ] }),
        /* @__PURE__ */ u3("p", { class: "label", children: t3("update.releaseNotes") }),
        notes ? /* @__PURE__ */ u3("div", { class: "markdown", dangerouslySetInnerHTML: { __html: renderNotes(notes) } }) : /* @__PURE__ */ u3("p", { class: "muted", children: t3("update.releaseNotesMissing") }),
        install.phase === "downloading" && /* @__PURE__ */ u3("div", { class: "progress", children: [
          /* @__PURE__ */ u3("p", { children: t3("update.downloadProgress") }),
          /* @__PURE__ */ u3(ProgressBar, { downloaded: install.downloaded, total: install.total })
        ] }),
        install.phase === "restarting" && /* @__PURE__ */ u3("p", { role: "status", children: t3("update.restarting") }),
        /* @__PURE__ */ u3(
          "button",
          {
            type: "button",
            class: "button button-primary",
            disabled: inProgress || frame.update.checking,
            onClick: () => setConfirm("install"),
            children: t3(install.phase === "downloading" ? "update.installing" : "update.installAction")
          }
        )
      ] }),
      installError && /* @__PURE__ */ u3("p", { class: "notice notice-error", role: "alert", children: installError })
    ] }),
    /* @__PURE__ */ u3("section", { class: "card", children: [
      /* @__PURE__ */ u3("h3", { children: t3("settings.locations") }),
      /* @__PURE__ */ u3("dl", { class: "facts", children: [
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: t3("settings.dataLocation") }),
          /* @__PURE__ */ u3("dd", { class: "mono path", children: paths?.data_dir ?? unavailable })
        ] }),
        /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("dt", { children: t3("settings.logLocation") }),
          /* @__PURE__ */ u3("dd", { class: "mono path", children: paths?.log_directory ?? unavailable })
        ] })
      ] })
    ] }),
    paths?.can_prepare_for_uninstall === true && /* @__PURE__ */ u3("section", { class: "card danger-zone", children: [
      /* @__PURE__ */ u3("h3", { children: t3("settings.prepareTitle") }),
      /* @__PURE__ */ u3("p", { class: "muted", children: t3("settings.prepareDescription") }),
      /* @__PURE__ */ u3("button", { type: "button", class: "button button-danger", disabled: preparing, onClick: () => setConfirm("prepare"), children: t3("settings.prepareAction") })
    ] }),
    confirm === "install" && available && /* @__PURE__ */ u3(
      ConfirmDialog,
      {
        title: t3("update.installConfirmTitle"),
        description: /* @__PURE__ */ u3("div", { children: [
          /* @__PURE__ */ u3("p", { children: t3("update.installConfirm", { version: available.version }) }),
          notes && /* @__PURE__ */ u3("div", { class: "markdown", dangerouslySetInnerHTML: { __html: renderNotes(notes) } })
        ] }),
        cancelLabel: t3("dialog.cancel"),
        confirmLabel: t3("update.installConfirmAction"),
        onCancel: () => setConfirm(null),
        onConfirm: runInstall
      }
    ),
    confirm === "prepare" && /* @__PURE__ */ u3(
      ConfirmDialog,
      {
        title: t3("settings.prepareConfirmTitle"),
        description: t3("settings.prepareConfirm"),
        cancelLabel: t3("dialog.cancel"),
        confirmLabel: t3("settings.prepareConfirmAction"),
        danger: true,
        busy: preparing,
        onCancel: () => !preparing && setConfirm(null),
        onConfirm: prepare
      }
    ),
    historyOpen && /* @__PURE__ */ u3(ReleaseHistory, { check: result, language, onClose: () => setHistoryOpen(false) })
  ] });
}
function ProgressBar({ downloaded, total }) {
  const percent = progressPercent(downloaded, total);
  const text3 = percent === null ? t3("update.progressUnknown", { downloaded }) : t3("update.progressKnown", { downloaded, total });
  return /* @__PURE__ */ u3("div", { children: [
    /* @__PURE__ */ u3(
      "div",
      {
        class: percent === null ? "bar bar-indeterminate" : "bar",
        role: "progressbar",
        "aria-label": t3("update.downloadProgress"),
        "aria-valuemin": 0,
        "aria-valuemax": 100,
        "aria-valuenow": percent === null ? void 0 : Math.round(percent),
        children: /* @__PURE__ */ u3("span", { style: { width: percent === null ? "30%" : `${percent}%` } })
      }
    ),
    /* @__PURE__ */ u3("p", { children: text3 })
  ] });
}

// src/views/index.ts
var VIEWS = {
  router: RouterView,
  agents: AgentsView,
  "api-keys": ApiKeysView,
  usage: UsageView,
  images: ImagesView,
  logs: LogsView,
  settings: SettingsView
};

// src/frame/identity.reducer.ts
var PHASES = [
  "disconnected",
  "authorizing",
  "connected",
  "renewing",
  "expired",
  "reauth_required",
  "revocation_pending",
  "rejected"
];
var initialIdentity = { latest: 0, summary: null, failed: false, device: null, acting: false };
function identityReducer(state, action) {
  switch (action.type) {
    case "request":
      return { ...state, latest: action.seq };
    case "status":
      if (action.seq !== state.latest) return state;
      return {
        ...state,
        summary: action.summary,
        failed: false,
        device: phaseOf(action.summary) === "authorizing" ? state.device : null
      };
    case "statusFailed":
      return action.seq === state.latest ? { ...state, failed: true } : state;
    case "actionStart":
      return {
        ...state,
        latest: action.seq,
        acting: true,
        failed: false,
        summary: state.summary ? { ...state.summary, error_code: null } : null
      };
    case "connectStarted":
      return action.seq === state.latest ? { ...state, device: action.started } : state;
    case "disconnected":
      return action.seq === state.latest ? { ...state, device: null } : state;
    case "actionFailed":
      return action.seq === state.latest ? { ...state, failed: true } : state;
    case "actionEnd":
      return { ...state, acting: false };
  }
}
function phaseOf(summary) {
  const phase = summary?.phase;
  return PHASES.includes(phase) ? phase : "disconnected";
}
function gateHidden(state) {
  const phase = phaseOf(state.summary);
  return (phase === "connected" || phase === "renewing") && !state.summary?.error_code && !state.failed;
}
var ERROR_KEYS = {
  CERT_SERVICE_UNAVAILABLE: "identity.error.certServiceUnavailable",
  IDENTITY_NETWORK_UNAVAILABLE: "identity.error.networkUnavailable",
  ORG_MEMBERSHIP_REQUIRED: "identity.error.membershipRequired",
  CERT_REAUTH_REQUIRED: "identity.error.certReauthRequired",
  CERT_OPERATION_CONFLICT: "identity.error.operationConflict",
  IDENTITY_STORAGE_UNAVAILABLE: "identity.error.storageUnavailable",
  IDENTITY_BUSY: "identity.error.busy",
  IDENTITY_STATE_INVALID: "identity.error.invalidState"
};
function errorKey(state) {
  if (state.failed) return "identity.failed";
  const code = state.summary?.error_code;
  if (typeof code !== "string" || code === "") return null;
  return Object.prototype.hasOwnProperty.call(ERROR_KEYS, code) ? ERROR_KEYS[code] : "identity.failed";
}
function canConnect(state) {
  const phase = phaseOf(state.summary);
  return phase !== "connected" && phase !== "renewing";
}
function canDisconnect(state) {
  const phase = phaseOf(state.summary);
  return phase === "authorizing" || phase === "expired";
}

// src/frame/IdentityGate.tsx
var IDENTITY_POLL_MS = 5e3;
function useIdentity() {
  const [state, dispatch] = y2(identityReducer, initialIdentity);
  const seq = A2(0);
  const acting = A2(false);
  const live = A2(true);
  const poll = q2(() => {
    if (acting.current) return;
    const n2 = ++seq.current;
    dispatch({ type: "request", seq: n2 });
    client.identityStatus().then(
      (summary) => live.current && dispatch({ type: "status", seq: n2, summary: summary ?? {} }),
      () => live.current && dispatch({ type: "statusFailed", seq: n2 })
    );
  }, []);
  h2(() => {
    live.current = true;
    poll();
    const timer = setInterval(poll, IDENTITY_POLL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [poll]);
  const act = q2(
    async (kind) => {
      if (acting.current) return;
      acting.current = true;
      const n2 = ++seq.current;
      dispatch({ type: "actionStart", seq: n2 });
      try {
        if (kind === "connect") {
          const started = await client.identityConnect();
          if (live.current) dispatch({ type: "connectStarted", seq: n2, started });
        } else {
          await client.identityDisconnect();
          if (live.current) dispatch({ type: "disconnected", seq: n2 });
        }
      } catch {
        if (live.current) dispatch({ type: "actionFailed", seq: n2 });
      } finally {
        acting.current = false;
        if (live.current) {
          dispatch({ type: "actionEnd" });
          poll();
        }
      }
    },
    [poll]
  );
  return { state, act };
}
function IdentityGate(props) {
  const { state, act } = props.identity;
  if (gateHidden(state)) return null;
  const phase = phaseOf(state.summary);
  const error = errorKey(state);
  const device = state.device;
  return /* @__PURE__ */ u3("div", { class: "gate-backdrop", children: /* @__PURE__ */ u3("section", { class: "gate", role: "dialog", "aria-modal": "true", "aria-labelledby": "gate-title", children: [
    /* @__PURE__ */ u3("div", { class: "brand gate-brand", children: [
      /* @__PURE__ */ u3("span", { class: "brand-mark", "aria-hidden": "true", children: "HR" }),
      /* @__PURE__ */ u3("span", { class: "brand-name", children: "HalverineRouter" })
    ] }),
    /* @__PURE__ */ u3("h2", { id: "gate-title", children: t3("identity.title") }),
    /* @__PURE__ */ u3("p", { class: "gate-phase", role: "status", children: t3(`identity.phase.${phase}`) }),
    /* @__PURE__ */ u3("p", { class: "muted", children: t3("identity.keyIndependent") }),
    state.summary?.revocation_pending === true && /* @__PURE__ */ u3("p", { class: "notice", children: t3("identity.remotePending") }),
    device && /* @__PURE__ */ u3("div", { class: "gate-device", children: [
      /* @__PURE__ */ u3("p", { children: t3("identity.confirm", { code: device.short_code }) }),
      /* @__PURE__ */ u3("p", { class: "gate-code", children: device.short_code }),
      /* @__PURE__ */ u3("p", { class: "gate-uri", children: device.verification_uri })
    ] }),
    error && /* @__PURE__ */ u3("p", { class: "error", role: "alert", children: t3(error) }),
    /* @__PURE__ */ u3("div", { class: "gate-actions", children: [
      canConnect(state) && /* @__PURE__ */ u3("button", { type: "button", class: "button button-primary", disabled: state.acting, onClick: () => act("connect"), children: t3("identity.connect") }),
      canDisconnect(state) && /* @__PURE__ */ u3("button", { type: "button", class: "button", disabled: state.acting, onClick: () => act("disconnect"), children: t3("identity.disconnect") })
    ] })
  ] }) });
}

// src/frame/leave.logic.ts
function decideLeave(openDialog, request, guard) {
  if (openDialog !== null) {
    return openDialog === "navigation" && request === "quit" ? "refuse" : "ignore";
  }
  return guard();
}

// src/frame/App.tsx
var BUSY_NOTICE_MS = 5e3;
var NAV_KEY = {
  router: "router",
  agents: "agents",
  "api-keys": "apiKeys",
  usage: "usage",
  images: "images",
  logs: "logs",
  settings: "settings"
};
var ignore = () => {
};
function useUpdateCheck() {
  const [state, setState] = d2({ checking: false, result: null, failed: false });
  const generation = A2(0);
  const check = q2(() => {
    const n2 = ++generation.current;
    setState((s3) => ({ ...s3, checking: true }));
    client.updateCheck().then(
      (result) => n2 === generation.current && setState({ checking: false, result, failed: false }),
      () => n2 === generation.current && setState((s3) => ({ checking: false, result: s3.result, failed: true }))
    );
  }, []);
  h2(check, [check]);
  return [state, check];
}
function App() {
  useLanguage();
  const [view, setView] = d2("router");
  const [collapsed, setCollapsed] = d2(readSidebarCollapsed);
  const [busyNotice, setBusyNotice] = d2(false);
  const [dialog, setDialog] = d2(null);
  const [draftDirty, setDraftDirty] = d2(false);
  const [update, recheckUpdate] = useUpdateCheck();
  const identity = useIdentity();
  const viewRef = A2(view);
  viewRef.current = view;
  const dialogRef = A2(null);
  const guardRef = A2(null);
  const noticeTimer = A2(void 0);
  const titleRef = A2(null);
  const navigated = A2(false);
  const openDialog = (pending) => {
    dialogRef.current = pending;
    setDialog(pending);
  };
  const showBusy = () => {
    clearTimeout(noticeTimer.current);
    setBusyNotice(true);
    noticeTimer.current = setTimeout(() => setBusyNotice(false), BUSY_NOTICE_MS);
  };
  const clearBusy = () => {
    clearTimeout(noticeTimer.current);
    setBusyNotice(false);
  };
  h2(() => () => clearTimeout(noticeTimer.current), []);
  const requestLeave = q2((kind, confirm, cancel) => {
    const decision = decideLeave(dialogRef.current?.kind ?? null, kind, () => guardRef.current?.() ?? "allow");
    switch (decision) {
      case "ignore":
        return;
      case "refuse":
        cancel();
        return;
      case "block":
        showBusy();
        cancel();
        return;
      case "allow":
        clearBusy();
        confirm();
        return;
      case "confirm":
        openDialog({
          kind,
          confirm,
          cancel,
          opener: document.activeElement instanceof HTMLElement ? document.activeElement : null
        });
    }
  }, []);
  const navigate = q2(
    (next) => {
      if (next === viewRef.current) return;
      requestLeave(
        "navigation",
        () => {
          navigated.current = true;
          setView(next);
        },
        ignore
      );
    },
    [requestLeave]
  );
  useSubscription(
    client.onQuitRequested,
    () => requestLeave(
      "quit",
      () => void client.resolveQuit(true).catch(ignore),
      () => void client.resolveQuit(false).catch(ignore)
    )
  );
  const sentDirty = A2(false);
  _2(() => {
    if (sentDirty.current === draftDirty) return;
    sentDirty.current = draftDirty;
    client.setAgentDraftDirty(draftDirty).catch(ignore);
  }, [draftDirty]);
  h2(
    () => () => {
      if (sentDirty.current) client.setAgentDraftDirty(false).catch(ignore);
    },
    []
  );
  h2(() => {
    const report = () => client.setWindowVisibility(document.visibilityState === "visible").catch(ignore);
    report();
    document.addEventListener("visibilitychange", report);
    return () => document.removeEventListener("visibilitychange", report);
  }, []);
  _2(() => {
    if (!navigated.current) return;
    navigated.current = false;
    titleRef.current?.focus();
  }, [view]);
  const toggleSidebar = () => {
    setCollapsed((was) => {
      storeSidebarCollapsed(!was);
      return !was;
    });
  };
  const api = T2(
    () => ({
      view,
      navigate,
      setLeaveGuard: (guard) => {
        guardRef.current = guard;
      },
      setDraftDirty,
      update,
      recheckUpdate
    }),
    [view, navigate, update, recheckUpdate]
  );
  const gateOpen = !gateHidden(identity.state);
  const View = VIEWS[view];
  const badge = updateAvailable(update);
  const key = NAV_KEY[view];
  return /* @__PURE__ */ u3(FrameContext.Provider, { value: api, children: [
    /* @__PURE__ */ u3("div", { class: collapsed ? "app collapsed" : "app", inert: gateOpen || dialog !== null, children: [
      /* @__PURE__ */ u3("aside", { class: "sidebar", children: [
        /* @__PURE__ */ u3("button", { type: "button", class: "brand", onClick: () => navigate("router"), children: [
          /* @__PURE__ */ u3("span", { class: "brand-mark", "aria-hidden": "true", children: "HR" }),
          /* @__PURE__ */ u3("span", { class: "brand-text", children: [
            /* @__PURE__ */ u3("span", { class: "brand-name", children: "HalverineRouter" }),
            /* @__PURE__ */ u3("span", { class: "brand-subtitle", children: t3("app.controlDesk") })
          ] }),
          /* @__PURE__ */ u3("span", { class: "visually-hidden", children: t3("app.homeAria") })
        ] }),
        /* @__PURE__ */ u3("nav", { class: "nav", "aria-label": t3("app.navigationAria"), children: VIEW_IDS.map((id) => {
          const navKey = NAV_KEY[id];
          const withBadge = id === "settings" && badge;
          return /* @__PURE__ */ u3(
            "button",
            {
              type: "button",
              class: "nav-item",
              "data-view": id,
              "aria-current": id === view ? "page" : void 0,
              onClick: () => navigate(id),
              children: [
                /* @__PURE__ */ u3("span", { class: "nav-label", children: t3(`nav.${navKey}`) }),
                /* @__PURE__ */ u3("span", { class: "nav-short", "aria-hidden": "true", children: t3(`nav.${navKey}Short`) }),
                withBadge && /* @__PURE__ */ u3(S, { children: [
                  /* @__PURE__ */ u3("span", { class: "visually-hidden", children: t3("app.updateBadgeAria") }),
                  /* @__PURE__ */ u3("span", { class: "badge", "aria-hidden": "true", children: "1" })
                ] })
              ]
            },
            id
          );
        }) }),
        /* @__PURE__ */ u3("button", { type: "button", class: "sidebar-toggle", "aria-expanded": !collapsed, onClick: toggleSidebar, children: [
          /* @__PURE__ */ u3("span", { class: "nav-label", children: collapsed ? t3("app.sidebarExpand") : t3("app.sidebarCollapse") }),
          /* @__PURE__ */ u3("span", { class: "nav-short", "aria-hidden": "true", children: collapsed ? t3("app.sidebarExpandShort") : "‹" })
        ] }),
        /* @__PURE__ */ u3("footer", { class: "sidebar-footer", children: [
          /* @__PURE__ */ u3("span", { children: t3("app.localMode") }),
          /* @__PURE__ */ u3("span", { children: t3("app.safeControlPlane") })
        ] })
      ] }),
      /* @__PURE__ */ u3("div", { class: "main", children: [
        /* @__PURE__ */ u3("header", { class: "topbar", children: /* @__PURE__ */ u3("h1", { ref: titleRef, class: "page-title", tabIndex: -1, children: t3(`section.${key}.title`) }) }),
        busyNotice && /* @__PURE__ */ u3("p", { class: "notice leave-notice", role: "status", children: t3("agents.leave.busy") }),
        /* @__PURE__ */ u3("main", { class: "view", "data-view": view, children: /* @__PURE__ */ u3(View, {}, view) })
      ] })
    ] }),
    /* @__PURE__ */ u3(IdentityGate, { identity }),
    dialog && /* @__PURE__ */ u3(
      ConfirmDialog,
      {
        overline: t3("agents.leave.overline"),
        title: t3("agents.leave.title"),
        description: t3("agents.leave.description"),
        cancelLabel: t3("agents.leave.cancel"),
        confirmLabel: t3("agents.leave.confirm"),
        danger: true,
        opener: dialog.opener,
        onCancel: () => {
          openDialog(null);
          dialog.cancel();
        },
        onConfirm: () => {
          openDialog(null);
          dialog.confirm();
        }
      }
    )
  ] });
}

// test/e2e/fixture/main.tsx
var fixture = { guard: "allow" };
Object.defineProperty(window, "__fixture", { value: fixture });
function StandInAgents() {
  const language = useLanguage();
  const frame = useFrame();
  const [dirty, setDirty] = d2(false);
  useLeaveGuard(() => fixture.guard);
  return /* @__PURE__ */ u3("section", { class: "card", children: [
    /* @__PURE__ */ u3("h2", { children: t3("agents.heading") }),
    /* @__PURE__ */ u3(
      "button",
      {
        type: "button",
        class: "button",
        id: "toggle-dirty",
        onClick: () => {
          setDirty(!dirty);
          frame.setDraftDirty(!dirty);
        },
        children: t3("agents.panel.unsaved")
      }
    ),
    /* @__PURE__ */ u3("button", { type: "button", class: "button", id: "switch-language", onClick: () => setLanguage(language === "en" ? "zh-CN" : "en"), children: language === "en" ? t3("settings.chinese") : t3("settings.english") })
  ] });
}
VIEWS.agents = StandInAgents;
applyTheme(readTheme());
initLanguage();
var root = document.getElementById("root");
if (root) R(/* @__PURE__ */ u3(App, {}), root);
