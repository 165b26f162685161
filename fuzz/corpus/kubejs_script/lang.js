ClientEvents.lang('en_us', e => {
  e.add('item.kubejs.x', 'X \u00e9')
  e.addAll('pack', {'a.b': `Ab`, plain: 'P', [computed]: 'no'})
  e.renameEntity('pack:golem', 'Golem')
})
