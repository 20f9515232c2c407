// Sparks that rise around every visible primary button, and a burst on each click.
(function () {
  // A page that includes the script twice still gets one canvas and one loop.
  if (window.__quenloMagic) return;
  window.__quenloMagic = true;

  var reduce = !!(window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches);
  var P = [];
  var cv = null;
  var ctx = null;
  // What the last frame drew on ({x0, y0, x1, y1} in CSS pixels, null when nothing): only that
  // is cleared, so the browser repaints and composites the sparks' corner of the window rather
  // than the whole window every frame. The rest of the canvas is empty already.
  var bemalt = null;
  // How far a spark's glow reaches beyond its radius (the blur of 6 px and a pixel's edge).
  var GLUT = 14;

  function groesse() {
    // Beyond 2 the extra pixels cost more than they show. A hidden page keeps no pixels: it
    // draws nothing until it is shown again, and then gets them back at the size it has.
    var dpr = Math.min(window.devicePixelRatio || 1, 2);
    var sichtbar = document.visibilityState !== 'hidden';
    cv.width = sichtbar ? Math.round(window.innerWidth * dpr) : 0;
    cv.height = sichtbar ? Math.round(window.innerHeight * dpr) : 0;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    bemalt = null;  // a new size empties the canvas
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
    if (bemalt) ctx.clearRect(bemalt.x0, bemalt.y0, bemalt.x1 - bemalt.x0, bemalt.y1 - bemalt.y0);
    var flaeche = { x0: Infinity, y0: Infinity, x1: -Infinity, y1: -Infinity };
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
      var rand = p.r + GLUT;
      flaeche.x0 = Math.min(flaeche.x0, p.x - rand);
      flaeche.y0 = Math.min(flaeche.y0, p.y - rand);
      flaeche.x1 = Math.max(flaeche.x1, p.x + rand);
      flaeche.y1 = Math.max(flaeche.y1, p.y + rand);
    }
    bemalt = flaeche.x0 < flaeche.x1 ? flaeche : null;
    ctx.globalAlpha = 1;
    window.requestAnimationFrame(schritt);
  }

  function start() {
    cv = document.createElement('canvas');
    cv.setAttribute('aria-hidden', 'true');
    // Over the whole viewport, but placed in the page rather than fixed to the window: a fixed
    // element gets a compositing layer of its own, which is blended over the whole window every
    // frame (that alone cost more than the page and its sparks together). The pages do not scroll
    // for the user; should one be scrolled anyway, the canvas moves along to stay over the viewport.
    cv.style.cssText = 'position:absolute;left:0;top:0;width:100%;height:100%;pointer-events:none;z-index:2147483000';
    document.body.appendChild(cv);
    window.addEventListener('scroll', function () {
      cv.style.left = window.scrollX + 'px';
      cv.style.top = window.scrollY + 'px';
    });
    ctx = cv.getContext('2d');
    groesse();
    window.addEventListener('resize', groesse);
    document.addEventListener('visibilitychange', groesse);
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
