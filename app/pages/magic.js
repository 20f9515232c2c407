// Sparks that rise around every visible primary button, and a burst on each click.
(function () {
  // A page that includes the script twice still gets one canvas and one loop.
  if (window.__quenloMagic) return;
  window.__quenloMagic = true;

  var reduce = !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  var P = [];
  var cv = null;
  var ctx = null;

  function groesse() {
    // Beyond 2 the extra pixels cost more than they show.
    var dpr = Math.min(window.devicePixelRatio || 1, 2);
    cv.width = Math.round(window.innerWidth * dpr);
    cv.height = Math.round(window.innerHeight * dpr);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  }

  function knoepfe() {
    var boxen = [];
    var alle = document.getElementsByClassName('knopf-haupt');
    for (var i = 0; i < alle.length; i++) {
      var k = alle[i];
      if (k.disabled || k.hidden || !k.offsetParent) continue;
      var r = k.getBoundingClientRect();
      if (r.width <= 0 || r.height <= 0) continue;
      if (r.bottom <= 0 || r.top >= window.innerHeight) continue;
      boxen.push(r);
    }
    return boxen;
  }

  function steigend(r) {
    var z = Math.random;
    return {
      x: r.left - 6 + z() * (r.width + 12), y: r.bottom - 2,
      vx: (z() - 0.5) * 0.25, vy: -0.25 - z() * 0.55,
      l: 1, d: 0.012 + z() * 0.012, r: 0.6 + z() * 1.1
    };
  }

  function platzend(r) {
    var z = Math.random;
    var winkel = z() * 2 * Math.PI;
    var tempo = 1.5 + z() * 3.5;
    return {
      x: r.left + r.width / 2, y: r.top + r.height / 2,
      vx: Math.cos(winkel) * tempo, vy: Math.sin(winkel) * tempo - 1,
      l: 1, d: 0.018 + z() * 0.02, r: 1 + z() * 1.8
    };
  }

  function schritt() {
    ctx.clearRect(0, 0, window.innerWidth, window.innerHeight);
    var boxen = knoepfe();
    var n = boxen.length;
    for (var i = 0; i < n; i++) {
      if (P.length < 26 * n && Math.random() < 0.3) P.push(steigend(boxen[i]));
    }
    ctx.shadowColor = '#B48AF7';
    ctx.shadowBlur = 6;
    for (var j = P.length - 1; j >= 0; j--) {
      var p = P[j];
      p.x += p.vx;
      p.y += p.vy;
      if (p.r > 1.5) p.vy += 0.03;
      p.l -= p.d;
      if (p.l <= 0) {
        P.splice(j, 1);
        continue;
      }
      ctx.globalAlpha = 0.9 * p.l;
      ctx.fillStyle = Math.random() < 0.5 ? '#D4B5FE' : '#B48AF7';
      ctx.beginPath();
      ctx.arc(p.x, p.y, p.r, 0, 2 * Math.PI);
      ctx.fill();
    }
    ctx.globalAlpha = 1;
    window.requestAnimationFrame(schritt);
  }

  function start() {
    cv = document.createElement('canvas');
    cv.setAttribute('aria-hidden', 'true');
    cv.style.cssText = 'position:fixed;left:0;top:0;width:100%;height:100%;pointer-events:none;z-index:2147483000';
    document.body.appendChild(cv);
    ctx = cv.getContext('2d');
    groesse();
    window.addEventListener('resize', groesse);
    if (reduce) return;
    window.requestAnimationFrame(schritt);
  }

  document.addEventListener('click', function (e) {
    if (reduce || !ctx) return;
    var ziel = e.target && e.target.closest ? e.target.closest('.knopf-haupt') : null;
    if (!ziel) return;
    var r = ziel.getBoundingClientRect();
    for (var i = 0; i < 40; i++) P.push(platzend(r));
  }, true);

  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start);
})();
